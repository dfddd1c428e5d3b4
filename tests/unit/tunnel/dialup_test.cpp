// The dial-up tunnels driven by the scripted dialer, which plays states and
// errors back on its own thread; the window's statuses and outcomes are
// checked as the one ordered list it received.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/session.h"
#include "engine_fixture.h"
#include "platform/ini_store.h"
#include "platform/ipsec_policy.h"
#include "tunnel/dialup.h"
#include "tunnel/routes.h"

namespace mv::tunnel {
namespace {

using namespace std::chrono_literals;
using test::T;
using Events = std::vector<std::string>;

// The form the recording window uses for a status line. With the fixture's T, S("str_calling")
// gives "status:<str_calling>".
std::string S(const std::string& key) { return "status:" + T(key); }

// Adds what dial-ups need on top of EngineTest: the phonebook template, a policy file inside the
// temporary folder, empty route helper files and a server region.
class Dialup : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The template copied from the source tree is the one every test builds "config/marevo.dll"
    // from; removing it is how PreparationFailures reaches its third failure.
    test::WriteBytes("config/template.dll",
                     test::ReadBytes(std::filesystem::path(MV_SOURCE_DIR) / "res/config/template.dll"));
    // Points the IPsec policy at the temporary folder, so IpsecPolicyFollowsTheSetting starts with
    // no policy; TearDown points it back to "".
    platform::policy::SetPolicyFilePath((dir_.path() / "policy.ini").string());
    // The route helper and its tables, so the route calls start it.
    for (const char* f : {"route/mvroute", "route/addroute.tem", "route/delroute.tem", "route/china.tem"})
      test::WriteBytes(f, "");
    // The region the region-mode cases expect to be applied with "china.tem".
    State().serverRegion.Set("中国");
  }
  // Used for every dial; the dialer double must receive "alice" and "pw" unchanged.
  const tunnel::Credentials login_{"alice", "pw"};
  void TearDown() override {
    // The base TearDown runs first. It drops the dialer and waits for the workers, so the policy
    // path is cleared only after no worker can still use it.
    EngineTest::TearDown();
    platform::policy::SetPolicyFilePath("");
  }

  // The route helper's runs, in order: "add 1", "add 2" or "delete".
  std::vector<std::string> RouteCalls() const {
    std::vector<std::string> calls;
    // Each argv started from the route folder is named by the table it passes; any other run shows
    // as "?", so an unexpected run makes the comparison fail.
    for (const auto& argv : launcher_->StartsIn("route")) {
      const auto has = [&argv](const char* word) {
        return std::find(argv.begin(), argv.end(), word) != argv.end();
      };
      calls.push_back(has("addroute.tem") ? "add 1" : has("delroute.tem") ? "delete" : has("china.tem") ? "add 2" : "?");
    }
    return calls;
  }
  // Waits for the window's `n`-th outcome and for the route runs queued by then.
  void WaitOutcomes(std::size_t n) {
    // An ASSERT inside a helper returns only from the helper; the calling test goes on after a
    // time-out, and its later checks then fail.
    ASSERT_TRUE(window_->WaitForOutcomes(n, 5s));
  }
  // A fresh dialer, window and launcher for the next case of a table.
  void NextCase() {
    // Lets one table test run each row from a reset State. The new dialer and launcher must exist
    // before SetUp, because SetUp hands them to State().SetServices.
    TearDown();
    dialer_ = std::make_shared<test::ScriptedDialer>();
    window_ = std::make_shared<test::RecordingWindow>();
    launcher_ = std::make_shared<test::RecordingLauncher>();
    SetUp();
  }
};

TEST_F(Dialup, ProgressStatesShowTheirTextsAndOthersNone) {
  // Each step is a state and an error code. The six texts match states 0 to 5 in order; states 6
  // and 4096 show nothing and leave the link down.
  dialer_->script = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {4096, 0}};
  DialServer(kTypePptp, kRouteNone, "10.8.0.1", login_);
  ASSERT_TRUE(dialer_->WaitPlayed());
  EXPECT_EQ(window_->Events(), (Events{S("str_calling"), S("str_port_opening"), S("str_port_opened"),
                                       S("str_device_connecting"), S("str_device_connected"),
                                       S("str_authenticating")}));
  EXPECT_EQ(State().connected, 0);
}

TEST_F(Dialup, ConnectedLinkComesUpAndItsDropIsReported) {
  struct Case {
    int routeMode;
    std::vector<std::string> routes;
  } cases[] = {
      {kRouteNone, {}},
      {kRouteBefore, {"add 1", "delete"}},
      {kRouteRegion, {"add 2"}},
  };
  // Mode none runs no route helper. Mode before adds table 1 before dialing and deletes it on the
  // drop. Mode region adds table 2 only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routeMode);
    State().routeMode = c.routeMode;
    // After these three steps the test expects the connected outcome; the drop later comes from
    // Drop(), not from the script.
    dialer_->script = {{0, 0}, {5, 0}, {8192, 0}};
    DialServer(kTypePptp, c.routeMode, "10.8.0.1", login_);
    WaitOutcomes(1);
    EXPECT_EQ(State().connected, 1);
    EXPECT_EQ(State().rasConnection, 42u);
    EXPECT_EQ(State().framedIp.Get(), "10.66.0.2");
    EXPECT_EQ(State().entryName.Get(), kPptpEntry);

    ASSERT_TRUE(dialer_->WaitPlayed());  // the link watch has started
    dialer_->Drop();
    // The drop is handled by the link watch on its own thread. Only after all workers end are the
    // events, the cleared state and the route runs complete.
    ASSERT_TRUE(WaitForWorkers(5s));
    EXPECT_EQ(window_->Events(),
              (Events{S("str_calling"), S("str_port_opening"), S("str_authenticating"), S("str_connect_ok"),
                      "connected", "disconnected", S("str_un_connected")}));
    EXPECT_EQ(State().connected, 0);
    EXPECT_EQ(State().rasConnection, 0u);
    EXPECT_EQ(State().entryName.Get(), "");
    EXPECT_EQ(RouteCalls(), c.routes);
    NextCase();
  }
}

TEST_F(Dialup, FailedProjectionLeavesFramedIpEmpty) {
  // A stale address is set first, so the check proves the failed projection empties it rather than
  // leaving the old one.
  State().framedIp.Set("10.1.1.1");
  dialer_->localAddress = std::nullopt;
  dialer_->script = {{8192, 0}};
  DialServer(kTypeL2tp, kRouteNone, "10.8.0.2", login_);
  WaitOutcomes(1);
  EXPECT_EQ(State().framedIp.Get(), "");
}

// Every failure after the routes of mode 1 were applied takes them away
// again: a later connect without them would otherwise send those networks
// outside the tunnel.
TEST_F(Dialup, EveryFailedDialUndoesTheRoutesOfModeOne) {
  struct Case {
    const char* what;
    int refuseWith;
    Events events;
    std::vector<platform::DialConnection> hangUps;
  } cases[] = {
      {"error while negotiating", 0,
       {S("str_calling"), S("str_port_opening"), S("str_device_connecting"), "failed:错误691-text for 691"},
       {42}},
      {"refused outright", 623, {S("str_calling"), "failed:" + T("str_call_failed") + "623\n"}, {}},
  };
  // Two modes times two failures gives four runs. Only mode before expects "add 1" followed by
  // "delete".
  for (int mode : {kRouteNone, kRouteBefore}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " in mode " + std::to_string(mode));
      State().routeMode = mode;
      // The script ends with error 691 on state 2. In the refused row the dial itself fails with
      // 623, so nothing plays; that is why the next check waits for the script only when
      // refuseWith is 0.
      dialer_->script = {{0, 0}, {2, 0}, {2, 691}};
      dialer_->refuseWith = c.refuseWith;
      DialServer(kTypePptp, mode, "10.8.0.1", login_);
      WaitOutcomes(1);
      ASSERT_TRUE(c.refuseWith != 0 || dialer_->WaitPlayed());
      ASSERT_TRUE(WaitForWorkers(5s));
      EXPECT_EQ(window_->Events(), c.events);
      // The negotiation failure hangs up connection 42; a refused dial never had a connection, so
      // nothing is hung up.
      EXPECT_EQ(dialer_->HangUps(), c.hangUps);
      const std::vector<std::string> routes =
          mode == kRouteBefore ? std::vector<std::string>{"add 1", "delete"} : std::vector<std::string>{};
      EXPECT_EQ(RouteCalls(), routes);
      EXPECT_EQ(State().connected, 0);
      NextCase();
    }
  }
}

TEST_F(Dialup, PreparationFailuresEndTheConnectAndUndoTheRoutes) {
  State().routeMode = kRouteBefore;
  // A bad address is checked before anything is applied or written.
  DialServer(kTypePptp, kRouteBefore, "10.8.0.1\n[x]", login_);
  ASSERT_TRUE(WaitForWorkers(5s));
  EXPECT_EQ(window_->Events(), Events{"failed:" + T("str_server_invalid")});
  EXPECT_TRUE(RouteCalls().empty());
  // The invalid address stops the connect before the phonebook copy is written.
  EXPECT_FALSE(std::filesystem::exists("config/marevo.dll"));

  // The phonebook cannot be written: logged, the routes go again, the connect ends.
  std::filesystem::create_directories("config/marevo.dll");
  // A directory now stands where the phonebook file goes, so writing it fails after the routes of
  // mode 1 were added.
  DialServer(kTypePptp, kRouteBefore, "10.8.0.1", login_);
  ASSERT_TRUE(WaitForWorkers(5s));
  EXPECT_NE(test::ReadBytes(dir_.path() / "err.log").find("创建配置文件config/marevo.dll失败"), std::string::npos);
  EXPECT_EQ(RouteCalls(), (std::vector<std::string>{"add 1", "delete"}));
  std::filesystem::remove("config/marevo.dll");

  // Without the template the third connect fails too; the message box reports it as well as the
  // window.
  std::filesystem::remove("config/template.dll");
  DialServer(kTypeL2tp, kRouteNone, "10.8.0.1", login_);
  EXPECT_EQ(boxes_.Texts(), (std::vector<std::string>{"template.dll not exist"}));
  EXPECT_EQ(window_->Events(), (Events{"failed:" + T("str_server_invalid"), "failed:" + T("str_dial_prepare_failed"),
                                       "failed:" + T("str_dial_prepare_failed")}));
  // None of the three preparation failures reaches the dialer, either for the dial or for the
  // credentials.
  EXPECT_TRUE(dialer_->Dials().empty());
  EXPECT_TRUE(dialer_->CredentialsSet().empty());
  EXPECT_EQ(State().entryName.Get(), "");
}

TEST_F(Dialup, OutcomesAreDroppedWithoutAWindow) {
  // The state has no window, so window_ receives nothing. The failure on state 0 with code 800
  // still hangs up connection 42.
  State().SetWindow(nullptr);
  dialer_->script = {{0, 0}, {0, 800}};
  DialServer(kTypePptp, kRouteNone, "10.8.0.1", login_);
  ASSERT_TRUE(dialer_->WaitPlayed());
  EXPECT_EQ(dialer_->HangUps(), (std::vector<platform::DialConnection>{42}));
  EXPECT_TRUE(window_->Events().empty());
}

// Credentials are set only for L2TP: a pre-shared key when IPsec is on, or the user's password
// with clearSaved when it is off. PPTP sets none, whatever useIpsec is.
TEST_F(Dialup, CredentialsOnlyForL2tpOneWayOrTheOther) {
  struct Case {
    int type;
    int useIpsec;
    bool touched;
    platform::EntryCredentials::Kind kind;
    std::string secret;
    bool clear;
  } cases[] = {
      {kTypePptp, 0, false, {}, "", false},
      {kTypePptp, 1, false, {}, "", false},
      {kTypeL2tp, 1, true, platform::EntryCredentials::Kind::PreSharedKey, "qarnel", false},
      {kTypeL2tp, 0, true, platform::EntryCredentials::Kind::UserPassword, "pw", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.useIpsec));
    State().useIpsec = c.useIpsec;
    DialServer(c.type, kRouteNone, "10.8.0.9", login_);
    // Each row dials exactly once, into the copied phonebook, with the entry that matches the
    // type.
    const auto dials = dialer_->Dials();
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_EQ(dials[0].phonebook, "config/marevo.dll");
    EXPECT_EQ(dials[0].entry, c.type == kTypePptp ? kPptpEntry : kL2tpEntry);
    EXPECT_EQ(dials[0].phoneNumber, "10.8.0.9");
    EXPECT_EQ(dials[0].userName, "alice");
    EXPECT_EQ(dials[0].password, "pw");
    const auto credentials = dialer_->CredentialsSet();
    ASSERT_EQ(credentials.size(), c.touched ? 1u : 0u);
    if (c.touched) {
      EXPECT_EQ(credentials[0].phonebook, "config/marevo.dll");
      EXPECT_EQ(credentials[0].entry, kL2tpEntry);
      EXPECT_EQ(credentials[0].value.kind, c.kind);
      EXPECT_EQ(credentials[0].value.userName, "alice");
      EXPECT_EQ(credentials[0].value.secret, c.secret);
      EXPECT_EQ(credentials[0].value.clearSaved, c.clear);
    }
    NextCase();
  }
}

TEST_F(Dialup, PhonebookCopyHoldsTheServerInTheDialledEntryOnly) {
  DialServer(kTypeL2tp, kRouteNone, "10.8.0.2", login_);
  const std::string book = "config/marevo.dll";
  EXPECT_EQ(mv::ini::ReadString(book, kL2tpEntry, "PhoneNumber", "?"), "10.8.0.2");
  // The default "?" is not returned, so the PPTP entry's PhoneNumber key is present but empty.
  EXPECT_EQ(mv::ini::ReadString(book, kPptpEntry, "PhoneNumber", "?"), "");
  EXPECT_EQ(mv::ini::ReadString(book, kL2tpEntry, "VpnProtocol", "?"), "l2tp");
  // Rebuilt from the template every time: the other entry's address is gone.
  DialServer(kTypePptp, kRouteNone, "10.8.0.1", login_);
  EXPECT_EQ(mv::ini::ReadString(book, kPptpEntry, "PhoneNumber", "?"), "10.8.0.1");
  EXPECT_EQ(mv::ini::ReadString(book, kL2tpEntry, "PhoneNumber", "?"), "");
  EXPECT_EQ(test::ReadBytes("config/template.dll").find("PhoneNumber=10.8"), std::string::npos)
      << "the template is never written";
}

// pppd's "replacedefaultroute" makes the link the default route before the
// region's table is applied: "default" in the table must still mean the
// route the machine had before the dial.
TEST_F(Dialup, TheRegionTableGetsTheDefaultRouteFromBeforeTheDial) {
  // Before the dial the default route goes through eth0. The beforeState hook moves it to ppp0
  // when the connected state is played, as the link would.
  interfaces_->SetDefaultRoute(platform::NetInterfaces::DefaultRoute{"192.0.2.1", "eth0"});
  dialer_->beforeState = [this](int state) {
    if (state == platform::kStateConnected)
      interfaces_->SetDefaultRoute(platform::NetInterfaces::DefaultRoute{"", "ppp0"});
  };
  State().routeMode = kRouteRegion;
  dialer_->script = {{8192, 0}};
  DialServer(kTypePptp, kRouteRegion, "10.8.0.1", login_);
  WaitOutcomes(1);
  ASSERT_TRUE(dialer_->WaitPlayed());
  dialer_->Drop();
  ASSERT_TRUE(WaitForWorkers(5s));
  const auto runs = launcher_->StartsIn("route");
  ASSERT_EQ(runs.size(), 1u);
  // The gateway and interface passed to the route helper are the ones noted before the dial, not
  // ppp0.
  EXPECT_EQ(runs[0], (std::vector<std::string>{"mvroute", "/STATIC_FILE_NAME", "china.tem", "/DONT_REQUIRE_URL",
                                               "/IPHLPAPI_ACCESS_DENIED_OK", "/DEFAULT_GATEWAY", "192.0.2.1",
                                               "/DEFAULT_INTERFACE", "eth0"}));
}

// DialWorker takes the server address and type from State instead of from arguments.
TEST_F(Dialup, DialWorkerDialsTheStateServerAndLinkWatchNeedsALink) {
  State().serverAddress.Set("10.8.0.7");
  State().connectionType = kTypeL2tp;
  DialWorker(login_);
  const auto dials = dialer_->Dials();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].phoneNumber, "10.8.0.7");
  EXPECT_EQ(dials[0].entry, kL2tpEntry);

  State().rasConnection = 0;
  LinkWatchWorker();  // returns at once: nothing to watch
  // Only the dial's first status appears, so the link watch with connection 0 added no event.
  EXPECT_EQ(window_->Events(), Events{S("str_calling")});
}

TEST_F(Dialup, IpsecPolicyFollowsTheSetting) {
  EXPECT_EQ(ReadIpsecAllowed(), 0) << "no policy yet";
  State().useIpsec = 1;
  WriteIpsecPolicy();
  // Setting useIpsec to 1 writes ProhibitIpSec as 0, and ReadIpsecAllowed then reads 1.
  EXPECT_EQ(platform::policy::ReadProhibitIpSec(), std::optional<std::uint32_t>(0));
  EXPECT_EQ(ReadIpsecAllowed(), 1);
  State().useIpsec = 0;
  WriteIpsecPolicy();
  EXPECT_EQ(ReadIpsecAllowed(), 0);
  ASSERT_TRUE(platform::policy::WriteProhibitIpSec(0x200));
  // 0x200 has a low byte of 0x00, the same as the value 0, so it still reads as allowed.
  EXPECT_EQ(ReadIpsecAllowed(), 1) << "only the first byte counts";
}

}  // namespace
}  // namespace mv::tunnel
