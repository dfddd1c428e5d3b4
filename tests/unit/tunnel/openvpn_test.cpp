// The OpenVPN tunnel without the OpenVPN program: the configuration written
// from the template, the reactions to its output, its end and the stop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine_fixture.h"
#include "tunnel/management.h"
#include "tunnel/openvpn.h"
#include "tunnel/routes.h"

namespace mv::tunnel {
namespace {

using namespace std::chrono_literals;
using test::T;

class OpenVpnTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    State().serverAddress.Set("10.213.0.1");
    State().serverPort.Set("1194");
    State().connectionType = kTypeOpenVpnUdp;
  }
  // Holds a running process so that a stop can be seen as its termination
  // (no management socket exists here).
  std::shared_ptr<test::FakeProcess> HoldProcess() {
    auto p = std::make_shared<test::FakeProcess>(0, true);
    State().openVpnProcess.Set(p);
    return p;
  }
};

TEST_F(OpenVpnTest, ClientConfigFromTheTemplate) {
  const std::string tmpl =
      "remote {ip} {port}\n"
      "proto {proto_name}\n"
      "# {ip}:{port} again, {ip}\n"
      "explicit-exit-notify\n"
      "explicit-exit-notify 2\n"
      "verb 3";  // no line end on the last line
  struct Case {
    int type;
    std::string expected;
  } cases[] = {
      {kTypeOpenVpnUdp,
       "remote 10.213.0.1 1194\nproto udp\n# 10.213.0.1:1194 again, 10.213.0.1\n"
       "explicit-exit-notify\nexplicit-exit-notify 2\nverb 3\n"},
      {kTypeOpenVpnTcp,
       "remote 10.213.0.1 1194\nproto tcp-client\n# 10.213.0.1:1194 again, 10.213.0.1\nverb 3\n"},
  };
  test::WriteBytes(kTemplatePath, tmpl);
  for (const auto& c : cases) {
    State().connectionType = c.type;
    ASSERT_TRUE(GenerateClientConfig());
    EXPECT_EQ(test::ReadBytes(kClientConfigPath), c.expected) << c.type;
    // The same connect again leaves the file alone (no rewrite, no flush).
    struct stat before {}, after {};
    ASSERT_EQ(::stat(kClientConfigPath, &before), 0);
    ASSERT_TRUE(GenerateClientConfig());
    ASSERT_EQ(::stat(kClientConfigPath, &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << c.type;
  }
}

// A connect to the server of the last one leaves its configuration alone
// while neither file changed. Any change between connects writes it anew:
// to the template or the written file (also one that keeps the size and
// the modification time, or comes within the same tick of the file
// times), or to the server's values.
TEST_F(OpenVpnTest, AChangeBetweenConnectsWritesTheConfigurationAnew) {
  namespace sfs = std::filesystem;
  const std::string tmpl = "remote {ip} {port}\nproto {proto_name}\n";
  auto expected = [] {
    return BuildClientConfig(test::ReadBytes(kTemplatePath), State().serverAddress.Get(),
                             State().serverPort.Get(), State().connectionType == kTypeOpenVpnTcp);
  };
  auto sameSizeEdit = [](const char* path) {
    const auto when = sfs::last_write_time(path);
    std::string text = test::ReadBytes(path);
    std::reverse(text.begin(), text.end());
    test::WriteBytes(path, text);  // in place: the same file
    sfs::last_write_time(path, when);
  };
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"nothing", [] {}},
      {"template edited, same size and time", [&] { sameSizeEdit(kTemplatePath); }},
      {"template replaced, same size and time",
       [&] {
         const auto when = sfs::last_write_time(kTemplatePath);
         test::WriteBytes("other", "remote {port} {ip}\nproto {proto_name}\n");
         sfs::last_write_time("other", when);
         sfs::rename("other", kTemplatePath);
       }},
      {"configuration edited, same size and time", [&] { sameSizeEdit(kClientConfigPath); }},
      {"configuration removed", [] { sfs::remove(kClientConfigPath); }},
      {"another address", [] { State().serverAddress.Set("10.213.0.9"); }},
      {"another port", [] { State().serverPort.Set("1195"); }},
      {"another protocol", [] { State().connectionType = kTypeOpenVpnTcp; }},
  };
  const auto top = sfs::current_path();
  // Within one tick of the file times: no stamp can tell the edit.
  test::WriteBytes(kTemplatePath, tmpl);
  ASSERT_TRUE(GenerateClientConfig());
  ASSERT_TRUE(GenerateClientConfig());
  sameSizeEdit(kTemplatePath);
  ASSERT_TRUE(GenerateClientConfig());
  EXPECT_EQ(test::ReadBytes(kClientConfigPath), expected()) << "at once";

  // Each case in a folder of its own, its files older than any tick.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    sfs::create_directories(top / std::to_string(i));
    sfs::current_path(top / std::to_string(i));
    test::WriteBytes(kTemplatePath, tmpl);
    ASSERT_TRUE(GenerateClientConfig());
  }
  std::this_thread::sleep_for(2100ms);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    sfs::current_path(top / std::to_string(i));
    State().serverAddress.Set("10.213.0.1");
    State().serverPort.Set("1194");
    State().connectionType = kTypeOpenVpnUdp;
    ASSERT_TRUE(GenerateClientConfig());
    ASSERT_TRUE(GenerateClientConfig());
    cases[i].change();
    ASSERT_TRUE(GenerateClientConfig());
    EXPECT_EQ(test::ReadBytes(kClientConfigPath), expected());
  }
  sfs::current_path(top);
}

TEST_F(OpenVpnTest, ATemplateWithoutPlaceholdersIsCopied) {
  const std::string tmpl = "client\ndev marevo0\n\nverb 3\n";
  test::WriteBytes(kTemplatePath, tmpl);
  test::WriteBytes(kClientConfigPath, "an older, longer configuration that must go\n");
  ASSERT_TRUE(GenerateClientConfig());
  EXPECT_EQ(test::ReadBytes(kClientConfigPath), tmpl);
  // Line ends written on the original platform come out as plain line feeds.
  test::WriteBytes(kTemplatePath, "client\r\nverb 3\r\n");
  ASSERT_TRUE(GenerateClientConfig());
  EXPECT_EQ(test::ReadBytes(kClientConfigPath), "client\nverb 3\n");
}

TEST_F(OpenVpnTest, MissingTemplateAndUnwritableConfig) {
  EXPECT_FALSE(GenerateClientConfig());
  EXPECT_EQ(boxes_.Texts(),
            std::vector<std::string>{"配置文件openvpn/template.ovpn不存在,请检查安装目录"});
  EXPECT_FALSE(std::filesystem::exists(kClientConfigPath));

  test::WriteBytes(kTemplatePath, "client\n");
  std::filesystem::create_directories(kClientConfigPath);  // in the way of the file
  EXPECT_FALSE(GenerateClientConfig());
  EXPECT_EQ(window_->Statuses(), std::vector<std::string>{T("str_openfile_failed")});
}

TEST_F(OpenVpnTest, BadServerValuesFailTheConnectBeforeAnythingIsWritten) {
  test::WriteBytes(kTemplatePath, "remote {ip} {port}\n");
  test::WriteBytes("route/mvroute", "");
  State().routeMode = kRouteBefore;
  struct Case {
    const char* address;
    const char* port;
  } cases[] = {
      {"10.213.0.1\nup /bin/sh", "1194"}, {"10.213.0.1 1194", "1194"}, {"example.com", "1194"},
      {"10.213.0", "1194"},     {"", "1194"},        {"10.213.0.1", ""},
      {"10.213.0.1", "0"},      {"10.213.0.1", "65536"}, {"10.213.0.1", "1194 --up x"},
      {"10.213.0.1", "-1"},
  };
  for (const auto& c : cases) {
    State().serverAddress.Set(c.address);
    State().serverPort.Set(c.port);
    RunOpenVpn({"alice", "secret"});
  }
  std::vector<std::string> expected(std::size(cases), "failed:" + T("str_server_invalid"));
  EXPECT_EQ(window_->Outcomes(), expected);
  EXPECT_TRUE(launcher_->Starts().empty());
  EXPECT_FALSE(std::filesystem::exists(kClientConfigPath));
}

TEST_F(OpenVpnTest, AMissingProgramFailsTheConnect) {
  test::WriteBytes(kTemplatePath, "remote {ip} {port}\n");
  RunOpenVpn({"alice", "secret"});
  EXPECT_EQ(window_->Outcomes(), std::vector<std::string>{"failed:" + T("str_connect_failed")});
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"openvpn文件不存在,请检查安装目录", "创建进程出错"}));
  EXPECT_EQ(State().openVpnProcess.Get(), nullptr);
}

// The routes of mode 1 go in before the tunnel; a connect that fails before
// OpenVPN runs must take them away again, or a later connect would send
// those networks outside the tunnel.
TEST_F(OpenVpnTest, FailuresBeforeTheProcessRunsUndoTheRoutesOfModeOne) {
  test::WriteBytes("route/mvroute", "");
  State().routeMode = kRouteBefore;
  struct Case {
    const char* what;
    bool withTemplate;
  } cases[] = {{"no template", false}, {"no program", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(kTemplatePath);
    if (c.withTemplate) test::WriteBytes(kTemplatePath, "remote {ip} {port}\n");
    const std::size_t before = launcher_->Starts().size();
    RunOpenVpn({"alice", "secret"});
    ASSERT_TRUE(WaitForWorkers(5s));
    const auto starts = launcher_->Starts();
    ASSERT_EQ(starts.size(), before + 2);
    EXPECT_EQ(starts[before].argv.at(2), "addroute.tem");
    EXPECT_EQ(starts[before + 1].argv.at(2), "delroute.tem");
    EXPECT_EQ(window_->Outcomes().back(), "failed:" + T("str_connect_failed"));
  }
}

TEST_F(OpenVpnTest, TheFirstMatchingTestOfAPieceDecides) {
  struct Case {
    const char* piece;
    bool connects;
    bool stops;
    unsigned inactivity;
  } cases[] = {
      {"Initialization Sequence Completed", true, false, 0},
      {"Initialization Sequence Completed (with error messages)", true, false, 0},
      {"TLS Error: TLS handshake failed", false, true, 0},
      {"Exiting due to fatal error", false, true, 0},
      // The test is case-sensitive: upper case alone stops nothing.
      {"ERROR: Cannot ioctl TUNSETIFF marevo0", false, false, 0},
      {"Inactivity timeout (--ping-restart), restarting", false, false, 1},
      {"Inactivity timeout (--ping-restart) after a read error", false, true, 0},
      {"TUN/TAP device marevo0 opened", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    State().connected = 0;
    State().inactivityCount = 0;
    auto process = HoldProcess();
    OnOpenVpnLine(c.piece);
    EXPECT_EQ(State().connected == 1, c.connects);
    EXPECT_EQ(process->Stops() > 0, c.stops);
    EXPECT_EQ(State().inactivityCount, c.inactivity);
  }
}

TEST_F(OpenVpnTest, TheSeventhInactivityStopsAndASuccessStartsTheCountAgain) {
  auto process = HoldProcess();
  const char* timeout = "Inactivity timeout (--ping-restart), restarting";
  for (int i = 0; i < 4; ++i) OnOpenVpnLine(timeout);
  OnOpenVpnLine("Initialization Sequence Completed");
  for (int i = 0; i < 6; ++i) OnOpenVpnLine(timeout);
  EXPECT_EQ(process->Stops(), 0);
  OnOpenVpnLine(timeout);
  EXPECT_EQ(process->Stops(), 1);
}

// OpenVPN that starts its connection again by itself: the tunnel that was
// up carries nothing until it completes again, and each completion comes
// with what that connection's server pushed.
TEST_F(OpenVpnTest, ARestartOfAnUpTunnelIsReportedAndEachSuccessBringsItsPush) {
  const char* restart = "SIGUSR1[soft,ping-restart] received, process restarting";
  OnOpenVpnLine("PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.0.0.1,push-continuation 2'");
  OnOpenVpnLine(restart);  // still connecting: nothing to tell, and that push is void
  OnOpenVpnLine("PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.0.0.2,push-continuation 2'");
  OnOpenVpnLine("PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.0.0.3,route-ipv6 fd00::/64'");
  OnOpenVpnLine("Initialization Sequence Completed");
  OnOpenVpnLine(restart);
  OnOpenVpnLine("PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.0.0.4'");
  OnOpenVpnLine("Initialization Sequence Completed");
  EXPECT_EQ(window_->Outcomes(), (std::vector<std::string>{"connected", "reconnecting", "connected"}));
  EXPECT_EQ(window_->Pushed(), (std::vector<PushedOptions>{{{"10.0.0.2", "10.0.0.3"}, {}, true}, {{"10.0.0.4"}, {}, false}}));
  EXPECT_EQ(State().connected, 1);
}

TEST_F(OpenVpnTest, SuccessReportsAndTakesTheAdapterAddress) {
  struct Case {
    const char* reported;
    const char* reportedAddress;
    const char* listed;
    const char* listedAddress;
    const char* framedIp;
  } cases[] = {
      {"marevo0", "10.213.1.77", "", "", "10.213.1.77"},
      {"marevo0", "0.0.0.0", "tap1", "10.213.2.5", "10.213.2.5"},
      {"marevo0", "0.0.0.0", "", "", "0.0.0.0"},
      {"", "", "tap1", "10.213.2.5", "192.0.2.9"},  // nothing reported: left as it was
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported + std::string("/") + c.listed);
    State().framedIp.Set("192.0.2.9");
    State().tapGuidReported.Set(c.reported);
    State().tapGuidListed.Set(c.listed);
    interfaces_->Set("marevo0", c.reportedAddress);
    interfaces_->Set("tap1", c.listedAddress);
    OnOpenVpnLine("Initialization Sequence Completed");
    EXPECT_EQ(State().framedIp.Get(), c.framedIp);
  }
  const std::vector<std::string> once = {"connected", "status:" + T("str_connect_ok")};
  auto events = window_->Events();
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(std::vector(events.begin(), events.begin() + 2), once);
}

TEST_F(OpenVpnTest, SuccessAppliesRegionRoutesOnlyInModeTwo) {
  test::WriteBytes("route/mvroute", "");
  test::WriteBytes("route/japan.tem", "");
  State().serverRegion.Set("日本");
  for (int mode : {kRouteNone, kRouteBefore, kRouteRegion}) {
    State().routeMode = mode;
    OnOpenVpnLine("Initialization Sequence Completed");
  }
  ASSERT_TRUE(WaitForWorkers(5s));
  const auto starts = launcher_->StartsIn("route");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], (std::vector<std::string>{"mvroute", "/STATIC_FILE_NAME", "japan.tem",
                                                 "/DONT_REQUIRE_URL", "/IPHLPAPI_ACCESS_DENIED_OK"}));
}

TEST_F(OpenVpnTest, TheEndIsADisconnectionOrAFailure) {
  test::WriteBytes("route/mvroute", "");
  State().connected = 1;
  State().inactivityCount = 3;
  State().routeMode = kRouteBefore;
  OnOpenVpnEnded();
  EXPECT_EQ(State().connected, 0);
  EXPECT_EQ(State().inactivityCount, 0u);
  State().routeMode = kRouteNone;
  OnOpenVpnEnded();
  EXPECT_EQ(window_->Outcomes(),
            (std::vector<std::string>{"disconnected", "failed:" + T("str_connect_failed")}));
  ASSERT_TRUE(WaitForWorkers(5s));
  ASSERT_EQ(launcher_->StartsIn("route").size(), 1u);
  EXPECT_EQ(launcher_->StartsIn("route")[0][2], "delroute.tem");

  // Without a window the end changes the state and reports nothing.
  State().SetWindow(nullptr);
  State().connected = 1;
  OnOpenVpnEnded();
  EXPECT_EQ(State().connected, 0);
  EXPECT_EQ(window_->Outcomes().size(), 2u);
}

TEST(ReportedAdapter, TheDeviceOpenVpnNames) {
  struct Case {
    const char* piece;
    std::optional<std::string> device;
  } cases[] = {
      {"2026-01-01 10:00:00 TUN/TAP device marevo0 opened\n", "marevo0"},
      {"x\nTUN/TAP device tap7 opened\nnet_iface_up", "tap7"},
      {"TUN/TAP device marevo0 opened", "marevo0"},
      {"TUN/TAP device  opened", std::nullopt},
      {"TUN/TAP device marevo0", std::nullopt},
      {"Closing TUN/TAP interface", std::nullopt},
      {"Sat Jan 01 10:00:00 2026 TAP-WIN32 device [{6A2F-01}] opened: \\\\.\\Global\\x.tap\r\n", "{6A2F-01}"},
      {"TAP-WIN32 device [x] opened {not} [{7B-02}]", "{7B-02}"},
      {"TAP-WIN32 device [{6A2F-01 opened", std::nullopt},
      {"}] before TAP-WIN32 device [Local Area Connection]", std::nullopt},
      {"TAP-WIN32 device [{6A2F-01\nnext line}] opened", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ReportedAdapter(c.piece), c.device) << c.piece;
}

// A management socket that talks like OpenVPN's: a greeting and the
// credentials query when a client connects; it keeps what it receives.
// OpenVPN's management socket, played by the test: greets, asks for the
// credentials and collects what it is sent (`onReceived` sees it all so far).
class FakeManagement {
 public:
  explicit FakeManagement(std::string path,
                          std::function<void(const std::string& received)> onReceived = nullptr)
      : path_(std::move(path)), onReceived_(std::move(onReceived)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      const std::string hello =
          ">INFO:OpenVPN Management Interface Version 5\r\n>PASSWORD:Need 'Auth' username/password\r\n";
      (void)!::write(c, hello.data(), hello.size());
      char buf[256];
      ssize_t n;
      while ((n = ::read(c, buf, sizeof buf)) > 0) {
        std::string all;
        {
          std::lock_guard lock(mutex_);
          received_.append(buf, static_cast<std::size_t>(n));
          all = received_;
        }
        if (onReceived_) onReceived_(all);
      }
      ::close(c);
    });
  }
  ~FakeManagement() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::string path_;
  std::function<void(const std::string&)> onReceived_;
  int fd_;
  std::thread thread_;
  std::mutex mutex_;
  std::string received_;
};

TEST_F(OpenVpnTest, TheManagementConnectionAnswersOnceAndPassesAStopOn) {
  OpenVpnManagement management("mgmt.sock", "alice", "pa ss\"x");
  management.Service();
  EXPECT_FALSE(management.Connected()) << "nobody listens yet";
  EXPECT_FALSE(management.TakeStopRequest());

  FakeManagement openVpn("mgmt.sock");
  const std::string answer = "username \"Auth\" \"alice\"\npassword \"Auth\" \"pa ss\\\"x\"\n";
  ASSERT_TRUE(test::Eventually([&] {
    management.Service();
    return openVpn.Received() == answer;
  }, 5s)) << openVpn.Received();
  EXPECT_TRUE(management.Answered());

  // Any thread may ask; the asking never waits, the worker passes it on.
  std::thread([&management] { management.RequestStop(); }).join();
  EXPECT_TRUE(management.TakeStopRequest());
  EXPECT_FALSE(management.TakeStopRequest()) << "taken once";
  ASSERT_TRUE(management.SendStop());
  EXPECT_TRUE(test::Eventually([&] { return openVpn.Received() == answer + "signal SIGTERM\n"; }, 5s));
  management.Close();
}

// The default route is noted anew for each connect, before the credentials
// go out: only with them can OpenVPN bring the tunnel up and replace it.
TEST_F(OpenVpnTest, TheDefaultRouteIsNotedBeforeTheCredentialsGoOut) {
  using Route = platform::NetInterfaces::DefaultRoute;
  test::WriteBytes(kTemplatePath, "remote {ip} {port}\n");
  test::WriteBytes("openvpn/openvpn", "");
  test::WriteBytes("route/mvroute", "");
  struct Case {
    int mode;
    Route before;
  } cases[] = {
      {kRouteNone, {"192.0.2.1", "eth0"}},
      {kRouteRegion, {"198.51.100.1", "wlan0"}},  // the machine moved since
      {kRouteBefore, {"", "wwan0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    State().routeMode = c.mode;
    interfaces_->SetDefaultRoute(c.before);
    // OpenVPN's output stays open until the credentials have arrived; they
    // bring the tunnel's default route.
    std::atomic<int> output{-1};
    std::atomic<bool> answered{false};
    launcher_->onStart = [&output](const platform::LaunchOptions& launch) {
      if (launch.argv.at(0) == "openvpn") output = ::fcntl(launch.stdoutFd, F_DUPFD_CLOEXEC, 0);
    };
    FakeManagement openVpn(kExitEventPath, [&](const std::string& received) {
      if (received.find("password") == std::string::npos) return;
      interfaces_->SetDefaultRoute(Route{"", "marevo0"});
      answered = true;
      ::close(output.exchange(-1));
    });
    std::thread worker([] { RunOpenVpn({"alice", "secret"}); });
    if (!test::Eventually([&] { return answered.load(); }, 5s)) {
      ADD_FAILURE() << "the credentials did not go out";
      test::Eventually([&] { return output.load() != -1; }, 5s);
      ::close(output.exchange(-1));  // ends the run
    }
    worker.join();
    const auto noted = State().defaultRoute.Get().value_or(Route{"-", "-"});
    EXPECT_EQ(noted.gateway + " " + noted.interface, c.before.gateway + " " + c.before.interface);
    ASSERT_TRUE(WaitForWorkers(5s));
  }
}

TEST_F(OpenVpnTest, AStopWithoutAManagementConnectionIsRefusedThere) {
  OpenVpnManagement management("none.sock", "alice", "pw");
  EXPECT_FALSE(management.SendStop()) << "the worker then signals the process";
}

TEST_F(OpenVpnTest, WithoutAWorkerAHeldProcessIsAskedToEndAndWithoutEitherNothingHappens) {
  auto process = HoldProcess();
  StopOpenVpn();
  EXPECT_EQ(process->Stops(), 1);
  EXPECT_EQ(process->Terminations(), 0) << "killed only after a grace period";
  State().openVpnProcess.Set(nullptr);
  StopOpenVpn();
  EXPECT_TRUE(window_->Events().empty());
}

// A real child stands in for OpenVPN, without a management socket. A stop
// reaches it as SIGTERM, so it can clean up (OpenVPN takes its addresses and
// routes off the device and tells a UDP server); one that does not end is
// killed once the grace period is over. The stop itself never waits.
TEST_F(OpenVpnTest, AStopWithoutManagementSignalsAndKillsOnlyAfterTheGrace) {
  auto services = State().GetServices();
  services.launcher = std::make_shared<test::RecordingLauncher>(platform::MakeSystemLauncher());
  services.stopGrace = 1500ms;
  State().SetServices(services);
  test::WriteBytes(kTemplatePath, "remote {ip} {port}\n");
  struct Case {
    const char* what;
    const char* script;
    bool cleansUp;
  } cases[] = {
      {"ends on SIGTERM",
       "trap 'echo cleaning up; exit 0' TERM\nprintf 'Initialization Sequence Completed\\n'\n"
       "while :; do sleep 0.1; done\n",
       true},
      {"ignores SIGTERM", "trap '' TERM\nprintf 'Initialization Sequence Completed\\n'\nexec sleep 600\n", false},
      // Killed, while a child of its own keeps the output pipe open: the end
      // is still reported.
      {"leaves a child holding its output",
       "trap '' TERM\nprintf 'Initialization Sequence Completed\\n'\nsleep 30 &\nexec sleep 600\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto window = std::make_shared<test::RecordingWindow>();
    State().SetWindow(window);
    test::WriteBytes("openvpn/openvpn", std::string("#!/bin/sh\n") + c.script);
    std::filesystem::permissions("openvpn/openvpn", std::filesystem::perms::owner_all);
    std::thread worker([] { RunOpenVpn({"alice", "secret"}); });
    ASSERT_TRUE(window->WaitForOutcomes(1, 10s));
    StopOpenVpn();
    if (!c.cleansUp) {
      // Asked and still running: the kill waits for the grace period.
      EXPECT_EQ(window->Outcomes(), std::vector<std::string>{"connected"});
    }
    const bool ended = window->WaitForOutcomes(2, 20s);
    worker.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(window->Outcomes(), (std::vector<std::string>{"connected", "disconnected"}));
    EXPECT_EQ(test::ReadBytes(kOpenVpnLog).find("cleaning up") != std::string::npos, c.cleansUp);
    EXPECT_EQ(State().management.Get(), nullptr);
  }
}

// A real child stands in for OpenVPN: it connects, then prints seven
// time-outs in one write and waits. Each line counts, so the seventh stops it
// (here: no management socket, so the held process is ended).
TEST_F(OpenVpnTest, EveryLineOfAPieceCounts) {
  auto services = State().GetServices();
  services.launcher = std::make_shared<test::RecordingLauncher>(platform::MakeSystemLauncher());
  State().SetServices(services);
  test::WriteBytes(kTemplatePath, "remote {ip} {port}\n");
  std::string timeouts;
  for (int i = 0; i < 7; ++i) timeouts += "Inactivity timeout (--ping-restart), restarting\\n";
  test::WriteBytes("openvpn/openvpn",
                   "#!/bin/sh\nprintf 'Initialization Sequence Completed\\n'\nsleep 0.2\n"
                   "printf '" + timeouts + "'\nexec sleep 600\n");
  std::filesystem::permissions("openvpn/openvpn", std::filesystem::perms::owner_all);
  std::thread worker([] { RunOpenVpn({"alice", "secret"}); });
  const bool ended = window_->WaitForOutcomes(2, 30s);
  if (!ended) StopOpenVpn();  // do not leave the child behind
  worker.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(window_->Outcomes(), (std::vector<std::string>{"connected", "disconnected"}));
}

// "openvpn.log" holds the run's output as it comes, each piece readable at
// once, without the prompts; the next run starts it anew.
TEST_F(OpenVpnTest, TheLogHoldsEachRunsOutputAsItComes) {
  auto services = State().GetServices();
  services.launcher = std::make_shared<test::RecordingLauncher>(platform::MakeSystemLauncher());
  State().SetServices(services);
  test::WriteBytes(kTemplatePath, "remote {ip} {port}\n");
  const auto go = std::filesystem::absolute("go");
  test::WriteBytes("openvpn/openvpn",
                   "#!/bin/sh\nprintf 'Enter Auth Username:'\nsleep 0.05\nprintf 'before\\n'\nsleep 0.05\n"
                   "printf 'Initialization Sequence Completed\\n'\n"
                   "while [ ! -e " + go.string() + " ]; do sleep 0.02; done\nprintf 'after\\n'\n");
  std::filesystem::permissions("openvpn/openvpn", std::filesystem::perms::owner_all);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    std::filesystem::remove(go);
    auto window = std::make_shared<test::RecordingWindow>();
    State().SetWindow(window);
    std::thread worker([] { RunOpenVpn({"alice", "secret"}); });
    const bool connected = window->WaitForOutcomes(1, 10s);
    // Written while the tunnel runs, and readable then.
    EXPECT_TRUE(test::Eventually([] {
      return test::ReadBytes(kOpenVpnLog).find("Initialization Sequence Completed\n") != std::string::npos;
    }, 5s)) << test::ReadBytes(kOpenVpnLog);
    test::WriteBytes(go, "");
    worker.join();
    ASSERT_TRUE(connected);
    EXPECT_EQ(test::ReadBytes(kOpenVpnLog),
              "\xEF\xBB\xBFOpenvpn Connect...before\nInitialization Sequence Completed\nafter\n");
  }
}

TEST(ServerValues, AddressesAndPorts) {
  for (const char* good : {"0.0.0.0", "10.213.0.1", "255.255.255.255"})
    EXPECT_TRUE(IsValidServerAddress(good)) << good;
  for (const char* bad : {"", "10.213.0", "10.213.0.1 ", "10.213.0.256", "host", "10.213.0.1\n"})
    EXPECT_FALSE(IsValidServerAddress(bad)) << bad;
  for (const char* good : {"1", "443", "1194", "65535", "00443"})
    EXPECT_TRUE(IsValidServerPort(good)) << good;
  for (const char* bad : {"", "0", "65536", "-1", "+1", "1194 ", " 1194", "0x1bb", "123456"})
    EXPECT_FALSE(IsValidServerPort(bad)) << bad;
}

TEST(Management, QuotesValuesForCommands) {
  struct Case {
    const char* value;
    const char* quoted;
  } cases[] = {
      {"alice", "\"alice\""},
      {"", "\"\""},
      {"pa ss", "\"pa ss\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash\\", "\"back\\\\slash\\\\\""},
      {"it's", "\"it's\""},
      {"two\r\nlines", "\"twolines\""},
      {"密码", "\"密码\""},
  };
  for (const auto& c : cases) EXPECT_EQ(mgmt::Quote(c.value), c.quoted) << c.value;
  EXPECT_EQ(mgmt::AuthAnswer("alice", "a\"b"),
            "username \"Auth\" \"alice\"\npassword \"Auth\" \"a\\\"b\"\n");
}

TEST(Management, ClassifiesLinesAndSplitsPieces) {
  mgmt::LineSplitter lines;
  lines.Append(">INFO:OpenVPN Management Interface Version 5 -- type 'help'\r\n>PASS");
  lines.Append("WORD:Need 'Auth' username/password\r\nSUCCESS: 'Auth' username entered\r\n");
  lines.Append("SUCCESS: 'Auth' password entered, but not yet verified\r\n>PASSWORD:Verification "
               "Failed: 'Auth'\r\nERROR: unknown command\nSUCCESS: signal SIGTERM thrown\r\n"
               ">HOLD:Waiting");
  std::vector<mgmt::Line> kinds;
  while (auto line = lines.Next()) kinds.push_back(mgmt::Classify(*line));
  using L = mgmt::Line;
  EXPECT_EQ(kinds, (std::vector<L>{L::kInfo, L::kNeedAuth, L::kSuccess, L::kPasswordTaken,
                                   L::kAuthFailed, L::kError, L::kSuccess}));
  EXPECT_EQ(lines.Pending(), std::string(">HOLD:Waiting").size());
  EXPECT_EQ(mgmt::Classify(">PASSWORD:Need 'Private Key' password"), L::kOther);
}

}  // namespace
}  // namespace mv::tunnel
