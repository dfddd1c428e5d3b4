// The dial-up tunnels driven by a scripted dialer that plays back states and
// errors on its own thread, reporting to a recording window.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/language.h"
#include "app/log.h"
#include "platform/ini_store.h"
#include "platform/ipsec_policy.h"
#include "test_support.h"
#include "tunnel_doubles.h"
#include "tunnel/dialup.h"
#include "tunnel/routes.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/workers.h"

namespace mv::tunnel {
namespace {

using namespace std::chrono_literals;

class ScriptedDialer final : public platform::Dialer {
 public:
  std::vector<std::pair<int, int>> script;  // played back after a dial starts
  int refuseWith = 0;
  std::optional<std::string> localAddress = "10.66.0.2";

  ~ScriptedDialer() override {
    Drop();
    if (player_.joinable()) player_.join();
  }

  int Dial(const platform::DialParams& params, platform::DialNotifier notifier,
           platform::DialConnection& connection) override {
    if (player_.joinable()) player_.join();  // the previous dial's playback
    std::lock_guard lock(mutex_);
    played_ = false;
    dials.push_back(params);
    if (refuseWith != 0) return refuseWith;
    connection = 42;
    player_ = std::thread([this, notifier] {
      for (const auto& [state, error] : script) {
        std::this_thread::sleep_for(2ms);
        notifier(state, error);
      }
      std::lock_guard lock(mutex_);
      played_ = true;
      changed_.notify_all();
    });
    return 0;
  }
  int HangUp(platform::DialConnection connection) override {
    std::lock_guard lock(mutex_);
    hangUps.push_back(connection);
    return 0;
  }
  bool WaitForDisconnect(platform::DialConnection connection) override {
    std::unique_lock lock(mutex_);
    if (connection != 42) return false;
    changed_.wait(lock, [this] { return dropped_; });
    return true;
  }
  int SetCredentials(const std::string& phonebook, const std::string& entry,
                     const platform::EntryCredentials& credentials) override {
    std::lock_guard lock(mutex_);
    this->credentials.push_back({phonebook, entry, credentials});
    return 0;
  }
  std::string ErrorText(int error) override { return "text for " + std::to_string(error); }
  std::optional<std::string> LocalAddress(platform::DialConnection connection) override {
    return connection == 42 ? localAddress : std::nullopt;
  }

  void Drop() {
    std::lock_guard lock(mutex_);
    dropped_ = true;
    changed_.notify_all();
  }
  // Waits for the playback to end; afterwards its thread holds nothing.
  void Join() {
    if (!player_.joinable()) return;
    WaitPlayed();
    player_.join();
  }
  bool WaitPlayed() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [this] { return played_; });
  }

  struct Credentials {
    std::string phonebook, entry;
    platform::EntryCredentials value;
  };
  std::vector<platform::DialParams> dials;
  std::vector<platform::DialConnection> hangUps;
  std::vector<Credentials> credentials;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool played_ = false;
  bool dropped_ = false;
  std::thread player_;
};

class RecordingWindow final : public TunnelWindow {
 public:
  void ReportStatus(const std::string& text) override { Add(statuses_, text); }
  void OnConnected() override { Add(events_, "connected"); }
  void OnConnectFailed(const std::string& message) override { Add(events_, "failed:" + message); }
  void OnDisconnected() override { Add(events_, "disconnected"); }

  bool WaitForEvent(const std::string& event) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] {
      for (const auto& e : events_)
        if (e == event) return true;
      return false;
    });
  }
  std::vector<std::string> Statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void Add(std::vector<std::string>& to, std::string what) {
    std::lock_guard lock(mutex_);
    to.push_back(std::move(what));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> statuses_;
  std::vector<std::string> events_;
};

class Dialup : public testing::Test {
 protected:
  void SetUp() override {
    test::WriteBytes(dir_.path() / "config/template.dll",
                     test::ReadBytes(std::filesystem::path(MV_SOURCE_DIR) / "res/config/template.dll"));
    test::WriteBytes(dir_.path() / "language/eng.lng",
                     "[String]\nstr_calling=Calling\nstr_port_opening=Opening port\nstr_port_opened=Port opened\n"
                     "str_device_connecting=Connecting device\nstr_device_connected=Device connected\n"
                     "str_authenticating=Authenticating\nstr_connect_ok=Connected\nstr_un_connected=Not connected\n"
                     "str_call_failed=Call failed\nstr_dial_prepare_failed=Cannot prepare\n"
                     "str_server_invalid=Bad address\n");
    lang::SetLanguage("eng");
    lang::LoadStringTable();
    log::SetLogPath((dir_.path() / "err.log").string());
    platform::policy::SetPolicyFilePath((dir_.path() / "policy.ini").string());
    State().Reset();
    Services services;
    services.dialer = dialer_;
    services.messageBox = [this](const std::string& text) {
      std::lock_guard lock(boxMutex_);
      boxes_.push_back(text);
    };
    launcher_ = std::make_shared<test::RecordingLauncher>();
    services.launcher = launcher_;
    State().SetServices(services);
    // The route helper and its tables, so the real route calls start it.
    for (const char* f : {"route/mvroute", "route/addroute.tem", "route/delroute.tem", "route/china.tem"})
      test::WriteBytes(dir_.path() / f, "");
    State().serverRegion.Set("中国");
    State().SetWindow(window_);
    State().userName.Set("alice");
    State().password.Set("pw");
  }
  void TearDown() override {
    dialer_->Drop();
    dialer_->Join();
    EXPECT_TRUE(WaitForWorkers(5s));
    State().Reset();
    platform::policy::SetPolicyFilePath("");
  }

  // The route helper starts, in order: "add 1", "add 2" or "delete".
  std::vector<std::string> RouteCalls() const {
    std::vector<std::string> calls;
    for (const auto& argv : launcher_->StartsIn("route")) {
      const auto has = [&argv](const char* word) {
        return std::find(argv.begin(), argv.end(), word) != argv.end();
      };
      calls.push_back(has("addroute.tem") ? "add 1" : has("delroute.tem") ? "delete" : has("china.tem") ? "add 2" : "?");
    }
    return calls;
  }

  test::TempDir dir_;
  std::shared_ptr<test::RecordingLauncher> launcher_;
  std::shared_ptr<ScriptedDialer> dialer_ = std::make_shared<ScriptedDialer>();
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
  std::mutex boxMutex_;
  std::vector<std::string> boxes_;
};

TEST_F(Dialup, ProgressStatesShowTheirTextsAndOthersNone) {
  dialer_->script = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {4096, 0}};
  DialServer(kTypePptp, kRouteNone, "10.8.0.1");
  ASSERT_TRUE(dialer_->WaitPlayed());
  EXPECT_EQ(window_->Statuses(), (std::vector<std::string>{"Calling", "Opening port", "Port opened",
                                                           "Connecting device", "Device connected",
                                                           "Authenticating"}));
  EXPECT_TRUE(window_->Events().empty());
  EXPECT_EQ(State().connected, 0);
}

TEST_F(Dialup, ConnectedLinkComesUpAndItsDropIsReported) {
  struct Case {
    int routeMode;
    std::vector<std::string> routesWhenUp;
    std::vector<std::string> routesAfterDrop;
  } cases[] = {
      {kRouteNone, {}, {}},
      {kRouteBefore, {"add 1"}, {"add 1", "delete"}},
      {kRouteRegion, {"add 2"}, {"add 2"}},
  };
  for (const auto& c : cases) {
    SetUp();
    State().routeMode = c.routeMode;
    dialer_->script = {{0, 0}, {5, 0}, {8192, 0}};
    DialServer(kTypePptp, c.routeMode, "10.8.0.1");
    ASSERT_TRUE(window_->WaitForEvent("connected")) << c.routeMode;
    EXPECT_EQ(State().connected, 1);
    EXPECT_EQ(State().rasConnection, 42u);
    EXPECT_EQ(State().framedIp.Get(), "10.66.0.2");
    EXPECT_EQ(State().entryName.Get(), kPptpEntry);
    EXPECT_EQ(RouteCalls(), c.routesWhenUp) << c.routeMode;
    EXPECT_EQ(window_->Statuses().back(), "Connected");

    dialer_->Drop();
    ASSERT_TRUE(window_->WaitForEvent("disconnected"));
    ASSERT_TRUE(WaitForWorkers(5s));
    EXPECT_EQ(window_->Events(), (std::vector<std::string>{"connected", "disconnected"}));
    EXPECT_EQ(window_->Statuses().back(), "Not connected");
    EXPECT_EQ(State().connected, 0);
    EXPECT_EQ(State().rasConnection, 0u);
    EXPECT_EQ(State().entryName.Get(), "");
    EXPECT_EQ(RouteCalls(), c.routesAfterDrop) << c.routeMode;
    TearDown();
    dialer_ = std::make_shared<ScriptedDialer>();
    window_ = std::make_shared<RecordingWindow>();
  }
}

TEST_F(Dialup, FailedProjectionLeavesFramedIpEmpty) {
  State().framedIp.Set("10.1.1.1");
  dialer_->localAddress = std::nullopt;
  dialer_->script = {{8192, 0}};
  DialServer(kTypeL2tp, kRouteNone, "10.8.0.2");
  ASSERT_TRUE(window_->WaitForEvent("connected"));
  EXPECT_EQ(State().framedIp.Get(), "");
}

TEST_F(Dialup, DialErrorHangsUpAndUndoesRoutesOfModeOne) {
  for (int mode : {kRouteNone, kRouteBefore}) {
    SetUp();
    State().routeMode = mode;
    dialer_->script = {{0, 0}, {2, 0}, {2, 691}};
    DialServer(kTypePptp, mode, "10.8.0.1");
    ASSERT_TRUE(window_->WaitForEvent("failed:错误691-text for 691")) << mode;
    EXPECT_EQ(dialer_->hangUps, (std::vector<platform::DialConnection>{42}));
    const std::vector<std::string> expected =
        mode == kRouteBefore ? std::vector<std::string>{"add 1", "delete"} : std::vector<std::string>{};
    EXPECT_EQ(RouteCalls(), expected);
    EXPECT_EQ(State().connected, 0);
    TearDown();
    dialer_ = std::make_shared<ScriptedDialer>();
    window_ = std::make_shared<RecordingWindow>();
  }
}

TEST_F(Dialup, RefusedDialReportsTheNumberAndKeepsRoutesOfModeOne) {
  State().routeMode = kRouteBefore;
  dialer_->refuseWith = 623;
  DialServer(kTypePptp, kRouteBefore, "10.8.0.1");
  EXPECT_EQ(window_->Events(), (std::vector<std::string>{"failed:Call failed623\n"}));
  EXPECT_EQ(window_->Statuses(), (std::vector<std::string>{"Calling"}));
  EXPECT_EQ(RouteCalls(), (std::vector<std::string>{"add 1"}));
  EXPECT_TRUE(dialer_->hangUps.empty()) << "nothing was dialled to hang up";
  EXPECT_EQ(State().rasConnection, 0u);
}

TEST_F(Dialup, OutcomesAreDroppedWithoutAWindow) {
  State().SetWindow(nullptr);
  dialer_->script = {{0, 0}, {0, 800}};
  DialServer(kTypePptp, kRouteNone, "10.8.0.1");
  ASSERT_TRUE(dialer_->WaitPlayed());
  EXPECT_EQ(dialer_->hangUps, (std::vector<platform::DialConnection>{42}));
  EXPECT_TRUE(window_->Events().empty());
}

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
    SetUp();
    State().useIpsec = c.useIpsec;
    DialServer(c.type, kRouteNone, "10.8.0.9");
    ASSERT_EQ(dialer_->dials.size(), 1u);
    const auto& p = dialer_->dials[0];
    EXPECT_EQ(p.phonebook, "config/marevo.dll");
    EXPECT_EQ(p.entry, c.type == kTypePptp ? kPptpEntry : kL2tpEntry);
    EXPECT_EQ(p.phoneNumber, "10.8.0.9");
    EXPECT_EQ(p.userName, "alice");
    EXPECT_EQ(p.password, "pw");
    ASSERT_EQ(dialer_->credentials.size(), c.touched ? 1u : 0u) << c.type << "/" << c.useIpsec;
    if (c.touched) {
      const auto& cr = dialer_->credentials[0];
      EXPECT_EQ(cr.phonebook, "config/marevo.dll");
      EXPECT_EQ(cr.entry, kL2tpEntry);
      EXPECT_EQ(cr.value.kind, c.kind);
      EXPECT_EQ(cr.value.userName, "alice");
      EXPECT_EQ(cr.value.secret, c.secret);
      EXPECT_EQ(cr.value.clearSaved, c.clear);
    }
    TearDown();
    dialer_ = std::make_shared<ScriptedDialer>();
    window_ = std::make_shared<RecordingWindow>();
  }
}

TEST_F(Dialup, PhonebookCopyHoldsTheServerInTheDialledEntryOnly) {
  DialServer(kTypeL2tp, kRouteNone, "10.8.0.2");
  const std::string book = "config/marevo.dll";
  EXPECT_EQ(mv::ini::ReadString(book, kL2tpEntry, "PhoneNumber", "?"), "10.8.0.2");
  EXPECT_EQ(mv::ini::ReadString(book, kPptpEntry, "PhoneNumber", "?"), "");
  EXPECT_EQ(mv::ini::ReadString(book, kL2tpEntry, "VpnProtocol", "?"), "l2tp");
  // Rebuilt from the template every time: the other entry's address is gone.
  DialServer(kTypePptp, kRouteNone, "10.8.0.1");
  EXPECT_EQ(mv::ini::ReadString(book, kPptpEntry, "PhoneNumber", "?"), "10.8.0.1");
  EXPECT_EQ(mv::ini::ReadString(book, kL2tpEntry, "PhoneNumber", "?"), "");
  EXPECT_EQ(test::ReadBytes(dir_.path() / "config/template.dll")
                .find("PhoneNumber=10.8"), std::string::npos) << "the template is never written";
}

TEST_F(Dialup, PreparationFailuresEndTheConnectWithoutDialling) {
  // A bad address is never written.
  DialServer(kTypePptp, kRouteNone, "10.8.0.1\n[x]");
  EXPECT_EQ(window_->Events(), (std::vector<std::string>{"failed:Bad address"}));
  EXPECT_EQ(mv::ini::ReadString("config/marevo.dll", kPptpEntry, "PhoneNumber", "?"), "");
  std::filesystem::remove(dir_.path() / "config/marevo.dll");

  // The phonebook cannot be written: logged, then the connect ends.
  std::filesystem::create_directories(dir_.path() / "config/marevo.dll");
  DialServer(kTypePptp, kRouteNone, "10.8.0.1");
  EXPECT_NE(test::ReadBytes(dir_.path() / "err.log").find("创建配置文件config/marevo.dll失败"), std::string::npos);
  std::filesystem::remove(dir_.path() / "config/marevo.dll");

  std::filesystem::remove(dir_.path() / "config/template.dll");
  DialServer(kTypeL2tp, kRouteNone, "10.8.0.1");
  {
    std::lock_guard lock(boxMutex_);
    EXPECT_EQ(boxes_, (std::vector<std::string>{"template.dll not exist"}));
  }
  EXPECT_EQ(window_->Events(),
            (std::vector<std::string>{"failed:Bad address", "failed:Cannot prepare", "failed:Cannot prepare"}));
  EXPECT_TRUE(dialer_->dials.empty());
  EXPECT_TRUE(dialer_->credentials.empty());
  EXPECT_EQ(State().entryName.Get(), "");
}

TEST_F(Dialup, DialWorkerDialsTheStateServerAndLinkWatchNeedsALink) {
  State().serverAddress.Set("10.8.0.7");
  State().connectionType = kTypeL2tp;
  DialWorker();
  ASSERT_EQ(dialer_->dials.size(), 1u);
  EXPECT_EQ(dialer_->dials[0].phoneNumber, "10.8.0.7");
  EXPECT_EQ(dialer_->dials[0].entry, kL2tpEntry);

  State().rasConnection = 0;
  LinkWatchWorker();  // returns at once: nothing to watch
  EXPECT_TRUE(window_->Events().empty());
}

TEST_F(Dialup, IpsecPolicyFollowsTheSetting) {
  EXPECT_EQ(ReadIpsecAllowed(), 0) << "no policy yet";
  State().useIpsec = 1;
  WriteIpsecPolicy();
  EXPECT_EQ(platform::policy::ReadProhibitIpSec(), std::optional<std::uint32_t>(0));
  EXPECT_EQ(ReadIpsecAllowed(), 1);
  State().useIpsec = 0;
  WriteIpsecPolicy();
  EXPECT_EQ(ReadIpsecAllowed(), 0);
  ASSERT_TRUE(platform::policy::WriteProhibitIpSec(0x200));
  EXPECT_EQ(ReadIpsecAllowed(), 1) << "only the first byte counts";
}

}  // namespace
}  // namespace mv::tunnel
