// OpenVPN tunnels end to end: the engine in the client namespace, a real
// OpenVPN server in the server namespace, the outcomes seen by a recording
// window and the routes seen by iproute2. Run through run_in_lab.sh.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "app/language.h"
#include "app/log.h"
#include "app/session.h"
#include "engine_fixture.h"
#include "lab.h"
#include "tunnel/dialup.h"
#include "tunnel/openvpn.h"
#include "tunnel/routes.h"
#include "tunnel/tap_adapter.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/workers.h"
#include "tunnel_doubles.h"

namespace mv::tunnel {
namespace {

using namespace std::chrono_literals;
using lab::Eventually;
using lab::Shell;
using test::T;

constexpr auto kConnectTime = 20s;

class TunnelE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const auto found = lab::Lab::FromEnvironment();
    lab_ = found ? &*found : nullptr;
  }

  void SetUp() override {
    ASSERT_NE(lab_, nullptr) << "run this program through run_in_lab.sh";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = lab_->dir / (std::string("client-") + info->name());
    oldDir_ = std::filesystem::current_path();
  }

  void TearDown() override {
    // A test that failed half-way must not leave a tunnel behind.
    if (State().openVpnProcess.Get()) StopOpenVpn();
    EXPECT_TRUE(WaitForWorkers(30s));
    State().Reset();
    log::SetLogPath("");
    std::filesystem::current_path(oldDir_);
    Shell("ip -4 route flush proto static");
  }

  // Lays out the program folder and enters it; the engine takes its files
  // from the current directory.
  void EnterProgramFolder(const std::string& extraTemplateLines = "") {
    lab::MakeProgramFolder(*lab_, MV_BIN_DIR, folder_, extraTemplateLines);
    std::filesystem::current_path(folder_);
    lab::WriteText(folder_ / "language" / "eng.lng", test::LanguageTable());
    lang::SetLanguage("eng");
    lang::LoadStringTable();
    log::SetLogPath((folder_ / "err.log").string());
    log::ResetLog();
    window_ = std::make_shared<test::RecordingWindow>();
    State().SetWindow(window_);
    Services services = SystemServices();
    launcher_ = std::make_shared<test::RecordingLauncher>(services.launcher);
    services.launcher = launcher_;
    services.messageBox = boxes_.Hook();
    State().SetServices(services);
  }

  void MakeTap() { Shell("openvpn --mktun --dev marevo0 --dev-type tap"); }
  void RemoveTap() { Shell("ip link del marevo0"); }
  static bool TapExists() { return Shell("ip -o link show marevo0").find("marevo0:") != std::string::npos; }

  void Connect(int type, const std::string& port, const std::string& password = lab::kPassword) {
    State().serverAddress.Set(lab_->serverIp);
    State().serverPort.Set(port);
    State().connectionType = type;
    StartOpenVpnWorker({lab::kUser, password});
  }

  bool WaitForOutcome(const std::string& outcome, std::chrono::milliseconds timeout = kConnectTime) {
    return window_->WaitFor([&](const std::string& e) { return e == outcome; }, timeout);
  }

  // OnConnected, and the status text that follows it.
  bool WaitConnected() {
    return WaitForOutcome("connected") && WaitForOutcome("status:" + T("str_connect_ok"));
  }

  void Disconnect() {
    StartStopOpenVpnWorker();
    ASSERT_TRUE(WaitForOutcome("disconnected")) << Log();
    ASSERT_TRUE(WaitForWorkers(10s));
  }

  std::string Log() const { return lab::ReadText(folder_ / "openvpn.log"); }
  static std::string Route(const std::string& prefix) { return Shell("ip -4 route show " + prefix); }
  static std::size_t RouteCount() { return lab::Count(Shell("ip -4 route show"), "\n"); }

  static const lab::Lab* lab_;
  std::filesystem::path folder_;
  std::filesystem::path oldDir_;
  std::shared_ptr<test::RecordingWindow> window_;
  std::shared_ptr<test::RecordingLauncher> launcher_;
  test::MessageBoxes boxes_;
};

const lab::Lab* TunnelE2e::lab_ = nullptr;

TEST_F(TunnelE2e, UdpConnectAndDisconnect) {
  lab::OpenVpnServer server(*lab_, {});
  ASSERT_TRUE(server.Ready()) << server.Log();
  EnterProgramFolder();
  MakeTap();
  Connect(kTypeOpenVpnUdp, "1194");
  ASSERT_TRUE(WaitConnected()) << Log();
  EXPECT_EQ(window_->Statuses(), (std::vector<std::string>{T("str_connecting"), T("str_connect_ok")}));
  EXPECT_EQ(State().framedIp.Get(), "10.213.1.77");
  EXPECT_EQ(State().connected, 1);
  EXPECT_NE(Shell("ip -4 -o addr show dev marevo0").find("10.213.1.77/24"), std::string::npos);
  EXPECT_NE(lab::ReadText("openvpn/client.ovpn").find("explicit-exit-notify"), std::string::npos);
  EXPECT_TRUE(lab::ReadText("openvpn.log").starts_with("\xEF\xBB\xBFOpenvpn Connect..."));

  Disconnect();
  EXPECT_EQ(window_->Outcomes(), (std::vector<std::string>{"connected", "disconnected"}));
  EXPECT_EQ(window_->Statuses().back(), T("str_disconnecing"));
  EXPECT_EQ(State().connected, 0);
  EXPECT_EQ(State().openVpnProcess.Get(), nullptr);
  // The server heard of the stop from the client instead of timing it out.
  EXPECT_TRUE(Eventually([&] { return server.Log().find("exit message received") != std::string::npos; }, 5s))
      << server.Log();
  EXPECT_EQ(Shell("ip -4 -o addr show dev marevo0").find("10.213.1.77"), std::string::npos);
}

TEST_F(TunnelE2e, TcpConnectAndDisconnect) {
  lab::OpenVpnServer server(*lab_, {.name = "tcp", .proto = "tcp-server", .port = 1443,
                                    .subnet = "10.213.2"});
  ASSERT_TRUE(server.Ready()) << server.Log();
  EnterProgramFolder();
  MakeTap();
  Connect(kTypeOpenVpnTcp, "1443");
  ASSERT_TRUE(WaitConnected()) << Log();
  EXPECT_EQ(window_->Statuses(), (std::vector<std::string>{T("str_connecting"), T("str_connect_ok")}));
  EXPECT_EQ(State().framedIp.Get(), "10.213.2.77");
  const std::string config = lab::ReadText("openvpn/client.ovpn");
  EXPECT_NE(config.find("proto tcp-client"), std::string::npos);
  EXPECT_EQ(config.find("explicit-exit-notify"), std::string::npos);
  Disconnect();
  EXPECT_EQ(window_->Outcomes(), (std::vector<std::string>{"connected", "disconnected"}));
}

TEST_F(TunnelE2e, AWrongPasswordFailsTheConnect) {
  lab::OpenVpnServer server(*lab_, {});
  ASSERT_TRUE(server.Ready()) << server.Log();
  EnterProgramFolder();
  MakeTap();
  Connect(kTypeOpenVpnUdp, "1194", "not the password");
  ASSERT_TRUE(window_->WaitForOutcomes(1, kConnectTime)) << Log();
  ASSERT_TRUE(WaitForWorkers(10s));
  EXPECT_EQ(window_->Outcomes(), std::vector<std::string>{"failed:" + T("str_connect_failed")});
  EXPECT_NE(server.Log().find("TLS Auth Error"), std::string::npos) << server.Log();
}

TEST_F(TunnelE2e, AnUnreachableServerFailsTheConnect) {
  // Nothing listens on the port; a short poll time keeps the test short.
  EnterProgramFolder("server-poll-timeout 2\nconnect-retry-max 1\n");
  MakeTap();
  Connect(kTypeOpenVpnUdp, "1199");
  ASSERT_TRUE(window_->WaitForOutcomes(1, 30s)) << Log();
  ASSERT_TRUE(WaitForWorkers(10s));
  EXPECT_EQ(window_->Outcomes(), std::vector<std::string>{"failed:" + T("str_connect_failed")});
}

// "Inactivity timeout" lines after the last success in an OpenVPN log.
std::size_t TimeoutsSinceLastSuccess(const std::string& log) {
  const auto success = log.rfind("Initialization Sequence Completed");
  return lab::Count(success == std::string::npos ? log : log.substr(success), "Inactivity timeout");
}

TEST_F(TunnelE2e, TheSeventhInactivityTimeoutStopsTheTunnel) {
  lab::OpenVpnServer server(*lab_, {.keepalive = false});
  ASSERT_TRUE(server.Ready()) << server.Log();
  // Short time-outs and retries, as a server could push them. A ping-restart
  // as short as the server's ping also restarts now and then while the server
  // answers; the counts below therefore start at the last success.
  EnterProgramFolder("ping 1\nping-restart 1\nconnect-retry 1 1\nconnect-retry-max 50\n");
  MakeTap();
  Connect(kTypeOpenVpnUdp, "1194");
  ASSERT_TRUE(WaitConnected()) << Log();
  std::string error;

  // Three time-outs, then the server answers again: that success starts the
  // count again, so these three do not bring the stop forward.
  ASSERT_TRUE(server.CutOff(&error)) << error;
  ASSERT_TRUE(Eventually([&] { return TimeoutsSinceLastSuccess(Log()) >= 3; }, 60s)) << Log();
  auto successes = [this] {
    const auto all = window_->Outcomes();
    return std::count(all.begin(), all.end(), std::string("connected"));
  };
  const auto successesBefore = successes();
  ASSERT_TRUE(server.Restore(&error)) << error;
  ASSERT_TRUE(Eventually([&] { return successes() > successesBefore; }, kConnectTime)) << Log();

  ASSERT_TRUE(server.CutOff(&error)) << error;
  ASSERT_TRUE(WaitForOutcome("disconnected", 90s)) << Log();
  ASSERT_TRUE(WaitForWorkers(10s));
  // Six left the tunnel alone; the seventh stopped it (had the success not
  // started the count again, an earlier one would have).
  EXPECT_EQ(TimeoutsSinceLastSuccess(Log()), 7u) << Log();
  // Every success was reported as one, each restart OpenVPN made by itself
  // as the tunnel coming back, and the stop as a disconnection.
  auto outcomes = window_->Outcomes();
  ASSERT_GE(outcomes.size(), 3u);
  EXPECT_EQ(outcomes.back(), "disconnected");
  outcomes.pop_back();
  EXPECT_EQ(outcomes.front(), "connected");
  EXPECT_NE(std::find(outcomes.begin(), outcomes.end(), "reconnecting"), outcomes.end());
  for (const auto& o : outcomes) EXPECT_TRUE(o == "connected" || o == "reconnecting") << o;
}

TEST_F(TunnelE2e, AMissingDeviceIsCreatedAndCanBeRemoved) {
  lab::OpenVpnServer server(*lab_, {});
  ASSERT_TRUE(server.Ready()) << server.Log();
  EnterProgramFolder();
  RemoveTap();
  ASSERT_FALSE(TapExists());
  Connect(kTypeOpenVpnUdp, "1194");
  ASSERT_TRUE(WaitConnected()) << Log();
  EXPECT_EQ(window_->Statuses(),
            (std::vector<std::string>{"installing the 64bit adapter (64bit)", T("str_tap_ok"),
                                      T("str_connecting"), T("str_connect_ok")}));
  EXPECT_TRUE(TapExists());

  // In use by the tunnel, the device cannot go.
  auto removal = std::make_shared<test::RecordingWindow>();
  State().SetWindow(removal);
  RemoveTapAdapter();
  EXPECT_EQ(removal->Statuses(), (std::vector<std::string>{"removing the 64bit adapter",
                                                           T("str_tap_uninstallfailed")}));
  State().SetWindow(window_);
  Disconnect();

  for (const char* outcome : {"str_tap_uninstallok", "str_tap_uninstall"}) {
    removal = std::make_shared<test::RecordingWindow>();
    State().SetWindow(removal);
    StartTapRemovalWorker(removal);
    ASSERT_TRUE(WaitForWorkers(10s));
    EXPECT_EQ(removal->Statuses(),
              (std::vector<std::string>{"removing the 64bit adapter", T(outcome)}));
    EXPECT_FALSE(TapExists());
  }
}

// The index of the first start whose arguments contain `word`.
std::ptrdiff_t StartWith(const std::vector<platform::LaunchOptions>& starts, const std::string& word) {
  for (std::size_t i = 0; i < starts.size(); ++i)
    if (std::find(starts[i].argv.begin(), starts[i].argv.end(), word) != starts[i].argv.end())
      return static_cast<std::ptrdiff_t>(i);
  return -1;
}

TEST_F(TunnelE2e, ModeOneAddsTheTableBeforeTheTunnelAndDeletesItAfter) {
  lab::OpenVpnServer server(*lab_, {});
  ASSERT_TRUE(server.Ready()) << server.Log();
  EnterProgramFolder();
  MakeTap();
  const auto routesBefore = RouteCount();
  State().routeMode = kRouteBefore;
  Connect(kTypeOpenVpnUdp, "1194");
  ASSERT_TRUE(WaitConnected()) << Log();
  // A mainland network now goes past the tunnel, through the old gateway.
  EXPECT_TRUE(Eventually([] { return Route("1.0.1.0/24").find("via 10.213.0.1") != std::string::npos; }, 20s))
      << Route("1.0.1.0/24");
  EXPECT_TRUE(Eventually([&] { return RouteCount() > routesBefore + 7000; }, 20s)) << RouteCount();
  Disconnect();
  EXPECT_TRUE(Eventually([] { return Route("1.0.1.0/24").empty(); }, 20s)) << Route("1.0.1.0/24");
  EXPECT_TRUE(Eventually([&] { return RouteCount() == routesBefore; }, 20s));

  const auto starts = launcher_->Starts();
  const auto add = StartWith(starts, "addroute.tem");
  const auto tunnel = StartWith(starts, "client.ovpn");
  const auto del = StartWith(starts, "delroute.tem");
  ASSERT_GE(add, 0);
  EXPECT_LT(add, tunnel);
  EXPECT_LT(tunnel, del);
}

TEST_F(TunnelE2e, ModeTwoAddsTheRegionTableOnceTheTunnelIsUp) {
  lab::OpenVpnServer server(*lab_, {});
  ASSERT_TRUE(server.Ready()) << server.Log();
  EnterProgramFolder();
  MakeTap();
  State().routeMode = kRouteRegion;
  State().serverRegion.Set("日本");
  Connect(kTypeOpenVpnUdp, "1194");
  ASSERT_TRUE(WaitConnected()) << Log();
  EXPECT_TRUE(Eventually([] { return Route("1.0.16.0/20").find("via 10.213.0.1") != std::string::npos; }, 20s))
      << Route("1.0.16.0/20");
  EXPECT_TRUE(Route("1.0.1.0/24").empty()) << "only the region's table";
  const auto starts = launcher_->Starts();
  EXPECT_LT(StartWith(starts, "client.ovpn"), StartWith(starts, "japan.tem"));
  Disconnect();
  EXPECT_EQ(StartWith(launcher_->Starts(), "delroute.tem"), -1);
  EXPECT_FALSE(Route("1.0.16.0/20").empty()) << "mode 2 routes stay";
}

// A delete asked for while the add of the mainland table still runs: the
// runs go one after the other, so nothing of the table is left behind.
TEST_F(TunnelE2e, ADeleteAskedForDuringAnAddLeavesNoRoute) {
  EnterProgramFolder();
  const auto routesBefore = RouteCount();
  for (int round = 0; round < 3; ++round) {
    RecordDefaultRoute();
    AddRoutes(kRouteBefore);
    DeleteRoutes();
    ASSERT_TRUE(WaitForWorkers(60s));
    EXPECT_EQ(RouteCount(), routesBefore) << "round " << round;
  }
  EXPECT_TRUE(lab::ReadText(folder_ / "err.log").find("mvroute") == std::string::npos)
      << lab::ReadText(folder_ / "err.log");
}

// A server that pushes "redirect-gateway" (without def1) replaces the
// default route by one into the tunnel. The region's table still goes
// through the gateway the machine had before.
TEST_F(TunnelE2e, ARedirectGatewayServerLeavesTheRegionTableOnTheOldGateway) {
  lab::OpenVpnServer server(*lab_, {.extra = "push \"redirect-gateway\"\n"});
  ASSERT_TRUE(server.Ready()) << server.Log();
  EnterProgramFolder();
  MakeTap();
  State().routeMode = kRouteRegion;
  State().serverRegion.Set("日本");
  Connect(kTypeOpenVpnUdp, "1194");
  ASSERT_TRUE(WaitConnected()) << Log();
  ASSERT_TRUE(Eventually([] { return Shell("ip -4 route show default").find("marevo0") != std::string::npos; }, 10s))
      << Shell("ip -4 route show") << Log();
  EXPECT_TRUE(Eventually([] { return Route("1.0.16.0/20").find("via 10.213.0.1 dev vc") != std::string::npos; }, 20s))
      << Route("1.0.16.0/20") << lab::ReadText(folder_ / "err.log");
  Disconnect();
  EXPECT_EQ(lab::ReadText(folder_ / "err.log").find("no default route"), std::string::npos)
      << lab::ReadText(folder_ / "err.log");
}

// A dial-up link with pppd's "replacedefaultroute" makes itself the default
// route before the region's table is applied, and it is no TUN/TAP device.
// The table still goes through the gateway from before the dial. (The
// dialer is scripted, as there is no kernel PPP here; a dummy device plays
// the link.)
TEST_F(TunnelE2e, ADefaultRouteReplacedByAnotherLinkLeavesTheRegionTableOnTheOldGateway) {
  EnterProgramFolder();
  lab::WriteText(folder_ / "config" / "template.dll",
                 lab::ReadText(std::filesystem::path(MV_BIN_DIR) / "config" / "template.dll"));
  const std::string link = "mvd" + std::to_string(::getpid());
  const std::string peer = "mve" + std::to_string(::getpid());
  auto dialer = std::make_shared<test::ScriptedDialer>();
  std::string defaultWhenUp;
  dialer->beforeState = [&](int state) {
    if (state != platform::kStateConnected) return;
    Shell("ip link add " + link + " type veth peer name " + peer + " && ip link set " + link + " up && ip link set " +
          peer + " up && ip route replace default dev " + link);
    defaultWhenUp = Shell("ip -4 route show default");
  };
  dialer->script = {{0, 0}, {8192, 0}};
  auto services = State().GetServices();
  services.dialer = dialer;
  State().SetServices(services);
  State().routeMode = kRouteRegion;
  State().serverRegion.Set("日本");
  DialServer(kTypePptp, kRouteRegion, lab_->serverIp, {lab::kUser, lab::kPassword});
  ASSERT_TRUE(WaitForOutcome("connected"));
  ASSERT_TRUE(dialer->WaitPlayed());
  dialer->Drop();
  ASSERT_TRUE(WaitForWorkers(60s));
  const std::string route = Route("1.0.16.0/20");
  Shell("ip route replace default via " + lab_->serverIp);
  Shell("ip link del " + link);
  ASSERT_NE(defaultWhenUp.find("dev " + link), std::string::npos) << defaultWhenUp;
  EXPECT_NE(route.find("via 10.213.0.1 dev vc"), std::string::npos) << route;
  EXPECT_EQ(route.find(link), std::string::npos) << route;
}

TEST_F(TunnelE2e, ModeZeroStartsNoRouteHelper) {
  lab::OpenVpnServer server(*lab_, {});
  ASSERT_TRUE(server.Ready()) << server.Log();
  EnterProgramFolder();
  MakeTap();
  const std::string routesBefore = Shell("ip -4 route show");
  State().routeMode = kRouteNone;
  State().serverRegion.Set("日本");
  Connect(kTypeOpenVpnUdp, "1194");
  ASSERT_TRUE(WaitConnected()) << Log();
  Disconnect();
  EXPECT_TRUE(launcher_->StartsIn("route").empty());
  EXPECT_EQ(Shell("ip -4 route show"), routesBefore);
}

}  // namespace
}  // namespace mv::tunnel
