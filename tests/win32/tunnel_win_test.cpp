// The tunnel's Windows helpers for real under wine: stand-ins (copies of
// mv_win_child) take the place of openvpn.exe, tapinstall.exe and rundll32.exe
// under the names the engine starts, record how they were started and answer
// as the real ones do; the engine runs them through the system launcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "platform/desktop_open.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/win32/default_route.h"
#include "platform/win32/shipped_tools.h"
#include "tunnel/openvpn.h"
#include "tunnel/routes.h"
#include "tunnel/tap_adapter.h"

// After ours: the system's headers define "interface" as a word of their own.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#undef interface

namespace mv::tunnel {
namespace {

using namespace std::chrono_literals;
using test::T;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && Lower(s.substr(s.size() - tail.size())) == Lower(tail);
}

std::vector<std::string> Split(const std::string& line, char at) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const auto to = line.find(at, from);
    out.push_back(line.substr(from, to - from));
    if (to == std::string::npos) return out;
    from = to + 1;
  }
}

// One start of a stand-in as it recorded it.
struct Call {
  std::string program;
  std::string folder;
  std::vector<std::string> args;
};

class WinTunnelTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto services = State().GetServices();
    services.launcher = std::make_shared<test::RecordingLauncher>(platform::MakeSystemLauncher());
    services.interfaces = platform::MakeSystemNetInterfaces();
    State().SetServices(services);
    calls_ = (dir_.path() / "calls.log").string();
    _putenv_s("MV_CALLS_LOG", calls_.c_str());
  }
  void TearDown() override {
    EngineTest::TearDown();
    _putenv_s("MV_CALLS_LOG", "");
  }

  // Puts a stand-in under `path` (relative to the program folder), with the
  // output it is to print.
  static void StandIn(const std::string& path, const std::string& output = "") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(MV_CHILD_BIN, path, std::filesystem::copy_options::overwrite_existing);
    if (!output.empty()) test::WriteBytes(path + ".out", output);
  }

  // The starts recorded so far (lines "auth|..." and "ended|..." aside).
  std::vector<Call> Calls() const {
    std::vector<Call> out;
    for (const auto& line : Records()) {
      auto parts = Split(line, '|');
      if (parts.size() < 2 || parts[0] == "auth" || parts[0] == "ended") continue;
      out.push_back({parts[0], parts[1], std::vector<std::string>(parts.begin() + 2, parts.end())});
    }
    return out;
  }
  std::vector<std::string> Records() const {
    std::vector<std::string> out;
    for (auto line : Split(test::ReadBytes(calls_), '\n'))
      if (!line.empty()) out.push_back(line);
    return out;
  }
  // A clean slate for the next case of a table.
  void NextCase() {
    std::filesystem::remove_all("openvpn");
    std::filesystem::remove_all("route");
    std::filesystem::remove(calls_);
    window_ = std::make_shared<test::RecordingWindow>();
    State().SetWindow(window_);
    log::ResetLog();
  }

  std::string calls_;
};

// What the listing says decides whether the installer runs; the installer
// runs in the driver folder of the system's width and its words decide.
TEST_F(WinTunnelTest, TheAdapterCheckListsThenInstallsInTheDriverFolder) {
  const char* noAdapter = "Available TAP-WIN32 adapters [name, GUID]:\nAll TAP-Win32 adapters on this system\n";
  struct Case {
    const char* what;
    const char* listing;        // nullptr: no openvpn.exe shipped
    const char* installerSays;  // nullptr: no installer shipped
    int present;
    std::string listed;
    std::vector<std::string> statuses;
    std::string logged;
  } cases[] = {
      {"two adapters: the first is taken",
       "Available TAP-WIN32 adapters [name, GUID]:\n'Local Area Connection 2' {4F2A-11}\n'LAN 3' {77B0-22}\n",
       "Drivers installed successfully.", 1, "{4F2A-11}", {}, ""},
      {"none listed, installed", noAdapter, "Drivers installed successfully.", 1, "",
       {"installing the 64bit adapter (64bit)", T("str_tap_ok")}, ""},
      {"none listed, an update counts too", noAdapter, "Drivers updated successfully.", 1, "",
       {"installing the 64bit adapter (64bit)", T("str_tap_ok")}, ""},
      {"none listed, the installer fails", noAdapter, "devcon failed.", 0, "",
       {"installing the 64bit adapter (64bit)", T("str_tap_failed")}, ""},
      {"text but no braces, no installer", "Some other words from OpenVPN\n", nullptr, 0, "", {},
       "tapinstall.exe文件不存在,请检查安装目录"},
      // Nothing can be asked: no driver is installed on a guess.
      {"no openvpn.exe", nullptr, "Drivers installed successfully.", 0, "", {}, "openvpn.exe文件不存在,请检查安装目录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NextCase();
    if (c.listing) StandIn("openvpn/openvpn.exe", c.listing);
    if (c.installerSays) StandIn("openvpn/driver_x64/tapinstall.exe", c.installerSays);
    State().tapDoneEvent.Set(std::make_shared<AutoResetEvent>());
    State().tapGuidListed.Set("");
    EnsureTapAdapter();
    EXPECT_TRUE(State().tapDoneEvent.Get()->WaitFor(0ms)) << "signalled on every path";
    EXPECT_EQ(State().tapPresent, c.present);
    EXPECT_EQ(State().tapGuidListed.Get(), c.listed);
    EXPECT_EQ(window_->Statuses(), c.statuses);
    const auto calls = Calls();
    const bool installs = c.listing && c.listed.empty() && c.installerSays;
    ASSERT_EQ(calls.size(), (c.listing ? 1u : 0u) + (installs ? 1u : 0u));
    if (c.listing) {
      EXPECT_TRUE(EndsWith(calls[0].program, "\\openvpn\\openvpn.exe"));
      EXPECT_TRUE(EndsWith(calls[0].folder, "\\openvpn"));
      EXPECT_EQ(calls[0].args, std::vector<std::string>{"--show-adapters"});
    }
    if (installs) {
      EXPECT_TRUE(EndsWith(calls[1].program, "\\openvpn\\driver_x64\\tapinstall.exe"));
      EXPECT_TRUE(EndsWith(calls[1].folder, "\\openvpn\\driver_x64"));
      EXPECT_EQ(calls[1].args, (std::vector<std::string>{"install", "OemWin2k.inf", "tap0901"}));
    }
    if (!std::string(c.logged).empty()) {
      const auto lines = LogLines();
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end());
    }
  }
}

TEST_F(WinTunnelTest, TheRemovalIsJudgedByTheInstallersWords) {
  struct Case {
    const char* says;  // nullptr: no installer shipped
    std::vector<std::string> statuses;
  } cases[] = {
      {"No devices removed.\nRemoved 0 device(s).", {"removing the 64bit adapter", T("str_tap_uninstall")}},
      {"ROOT\\NET\\0000 : Removed\n1 device(s) removed.", {"removing the 64bit adapter", T("str_tap_uninstallok")}},
      {"Remove failed.", {"removing the 64bit adapter", T("str_tap_uninstallfailed")}},
      {nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says ? c.says : "no installer");
    NextCase();
    if (c.says) StandIn("openvpn/driver_x64/tapinstall.exe", c.says);
    RemoveTapAdapter();
    EXPECT_EQ(window_->Statuses(), c.statuses);
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), c.says ? 1u : 0u);
    if (c.says) {
      EXPECT_TRUE(EndsWith(calls[0].folder, "\\openvpn\\driver_x64"));
      EXPECT_EQ(calls[0].args, (std::vector<std::string>{"remove", "OemWin2k.inf", "tap0901"}));
    }
  }
}

TEST(TapOutput, ListingAndInstallerWords) {
  EXPECT_EQ(win32::ListedAdapter("'a' {A}\n'b' {B}"), "{A}");
  EXPECT_EQ(win32::ListedAdapter("x } y { z"), std::nullopt) << "a closing brace before any opening one";
  EXPECT_EQ(win32::ListedAdapter("{unclosed"), std::nullopt);
  EXPECT_EQ(win32::ListedAdapter("{}"), "{}");
}

// The route tables go to the system's route helper through rundll32, run in
// the "route" folder; the default route noted before the tunnel is ours to
// use, not cmroute's, so it is not handed on.
TEST_F(WinTunnelTest, RouteTablesGoToCmrouteThroughRundll32) {
  StandIn("route/rundll32.exe");
  test::WriteBytes("route/cmroute.dll", "");
  test::WriteBytes("route/china.tem", "");
  State().serverRegion.Set("中国");
  State().defaultRoute.Set(platform::NetInterfaces::DefaultRoute{"192.0.2.1", "{4F2A-11}"});
  AddRoutes(kRouteBefore);
  AddRoutes(kRouteRegion);
  DeleteRoutes();
  ASSERT_TRUE(WaitForWorkers(30s));
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  const std::vector<std::vector<std::string>> expected = {
      {"cmroute.dll,SetRoutes", "/STATIC_FILE_NAME", "addroute.tem", "/DONT_REQUIRE_URL/IPHLPAPI_ACCESS_DENIED_OK"},
      {"cmroute.dll,SetRoutes", "/STATIC_FILE_NAME", "china.tem", "/DONT_REQUIRE_URL", "/IPHLPAPI_ACCESS_DENIED_OK"},
      {"cmroute.dll,SetRoutes", "/STATIC_FILE_NAME", "delroute.tem", "/DONT_REQUIRE_URL", "/IPHLPAPI_ACCESS_DENIED_OK"},
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].args, expected[i]);
    EXPECT_TRUE(EndsWith(calls[i].folder, "\\route"));
  }
  EXPECT_TRUE(LogLines().empty());

  // Without the route helper nothing is started, and the log says why.
  NextCase();
  State().serverRegion.Set("中国");
  AddRoutes(kRouteBefore);
  ASSERT_TRUE(WaitForWorkers(30s));
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"cmroute.dll文件不存在,请检查安装目录", "Add route table error _code 2"}));
}

// A bare program name the folder lacks is found where the system keeps its
// programs, as a command started in that folder would find it.
TEST(ProgramInFolder, TheFolderFirstThenTheSystem) {
  test::TempDir dir;
  const std::string folder = (dir.path() / "route").string();
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(EndsWith(platform::ProgramInFolder(folder, "rundll32.exe"), "\\system32\\rundll32.exe"));
  test::WriteBytes("route/rundll32.exe", "");
  EXPECT_EQ(Lower(platform::ProgramInFolder(folder, "rundll32.exe")), Lower(folder + "\\rundll32.exe"));
  // Neither here nor there: the folder's name, so the start fails as missing.
  EXPECT_EQ(Lower(platform::ProgramInFolder(folder, "no-such-helper.exe")), Lower(folder + "\\no-such-helper.exe"));
  EXPECT_EQ(platform::ProgramInFolder(folder, "C:\\tools\\x.exe"), "C:\\tools\\x.exe");
}

// The first adapter with an address the system lists, by its "{GUID}",
// with that address.
std::optional<std::pair<std::string, std::string>> FirstAdapter() {
  ULONG size = 64 * 1024;
  std::vector<unsigned char> buf(size);
  if (::GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buf.data()), &size) != ERROR_SUCCESS) return std::nullopt;
  for (auto* a = reinterpret_cast<IP_ADAPTER_INFO*>(buf.data()); a; a = a->Next) {
    const std::string name = a->AdapterName;
    const std::string address = a->IpAddressList.IpAddress.String;
    if (!name.empty() && name.front() == '{' && address != "0.0.0.0") return std::make_pair(name, address);
  }
  return std::nullopt;
}

// OpenVPN is started with "--service", answered on its prompts, and ended
// by its exit event: it leaves on its own, and the end is reported.
TEST_F(WinTunnelTest, OpenVpnEndsThroughItsExitEvent) {
  struct Case {
    const char* what;
    bool withEvent;
  } cases[] = {{"it listens to the event", true}, {"no event: it is ended", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NextCase();
    StandIn("openvpn/openvpn.exe", "'Local Area Connection 2' {4F2A-11}\n");
    // It names an adapter the system has, whose address becomes the tunnel's.
    const auto adapter = FirstAdapter();
    if (adapter)
      test::WriteBytes("openvpn/openvpn.exe.service",
                       "TAP-WIN32 device [" + adapter->first + "] opened: \\\\.\\Global\\" + adapter->first + ".tap\n");
    if (!c.withEvent) test::WriteBytes("openvpn/no_event", "");
    test::WriteBytes(kTemplatePath, "remote {ip} {port}\n");
    State().serverAddress.Set("10.213.0.1");
    State().serverPort.Set("1194");
    State().connectionType = kTypeOpenVpnUdp;
    StartOpenVpnWorker({"alice", "s3cret"});
    ASSERT_TRUE(window_->WaitForOutcomes(1, 20s));
    ASSERT_EQ(window_->Outcomes(), std::vector<std::string>{"connected"});
    if (adapter) {
      EXPECT_EQ(State().tapGuidReported.Get(), adapter->first);
      EXPECT_EQ(State().framedIp.Get(), adapter->second);
    }
    StartStopOpenVpnWorker();
    ASSERT_TRUE(window_->WaitForOutcomes(2, 20s));
    ASSERT_TRUE(WaitForWorkers(20s));
    EXPECT_EQ(window_->Outcomes(), (std::vector<std::string>{"connected", "disconnected"}));
    EXPECT_EQ(State().openVpnProcess.Get(), nullptr);

    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"--show-adapters"});
    EXPECT_TRUE(EndsWith(calls[1].folder, "\\openvpn"));
    EXPECT_EQ(calls[1].args,
              (std::vector<std::string>{"--config", "client.ovpn", "--service", "marevo_exit_event", "0"}));
    const auto records = Records();
    EXPECT_NE(std::find(records.begin(), records.end(), "auth|alice|s3cret"), records.end());
    // Ended by the event it left on its own; without one it was ended and
    // could say nothing more.
    EXPECT_EQ(records.back(), c.withEvent ? "ended|event" : "auth|alice|s3cret");
    EXPECT_EQ(test::ReadBytes("openvpn/client.ovpn"), "remote 10.213.0.1 1194\n");
  }
}

// A status text reaches the debugger, with or without a window: the system
// hands debugger output to the process's exception handlers first.
std::vector<std::wstring>* g_debugLines = nullptr;

LONG CALLBACK CatchDebugOutput(EXCEPTION_POINTERS* info) {
  const auto* record = info->ExceptionRecord;
  if (g_debugLines && record->NumberParameters >= 2) {
    if (record->ExceptionCode == 0x4001000A /* wide */) {
      g_debugLines->emplace_back(reinterpret_cast<const wchar_t*>(record->ExceptionInformation[1]));
    } else if (record->ExceptionCode == DBG_PRINTEXCEPTION_C) {
      const char* narrow = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
      g_debugLines->emplace_back(narrow, narrow + std::strlen(narrow));
    }
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

TEST_F(WinTunnelTest, StatusTextsReachTheDebuggerOutput) {
  std::vector<std::wstring> lines;
  g_debugLines = &lines;
  void* handler = ::AddVectoredExceptionHandler(1, CatchDebugOutput);
  ReportStatus("connecting 1");
  State().SetWindow(nullptr);
  ReportStatus("connecting 2");
  ::RemoveVectoredExceptionHandler(handler);
  g_debugLines = nullptr;
  auto seen = [&lines](const std::wstring& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::wstring& l) { return l.find(text) == 0; });
  };
  EXPECT_TRUE(seen(L"connecting 1"));
  EXPECT_TRUE(seen(L"connecting 2")) << "also without a window";
  EXPECT_EQ(window_->Statuses(), std::vector<std::string>{"connecting 1"});
}

// The default route: the least metric route to 0.0.0.0/0 through a listed
// adapter that is not a TAP adapter.
TEST(DefaultRoute, PickedFromTheTable) {
  auto ip = [](unsigned a, unsigned b, unsigned c, unsigned d) {
    return static_cast<std::uint32_t>(a | b << 8 | c << 16 | d << 24);  // network byte order
  };
  const std::vector<win32::AdapterRow> adapters = {
      {7, "{ETH}", "Intel(R) Ethernet"}, {9, "{TAP}", "TAP-Windows Adapter V9"}, {12, "{WIFI}", "Wi-Fi"}};
  using Route = platform::NetInterfaces::DefaultRoute;
  struct Case {
    const char* what;
    std::vector<win32::RouteRow> routes;
    std::optional<Route> expected;
  } cases[] = {
      {"least metric wins",
       {{0, 0, ip(192, 168, 1, 1), 7, 25}, {0, 0, ip(10, 0, 0, 1), 12, 10}, {ip(10, 0, 0, 0), ip(255, 0, 0, 0), 0, 12, 1}},
       Route{"10.0.0.1", "{WIFI}"}},
      {"a tunnel's own default route is passed over",
       {{0, 0, ip(10, 8, 0, 1), 9, 1}, {0, 0, ip(192, 168, 1, 1), 7, 25}}, Route{"192.168.1.1", "{ETH}"}},
      {"on the link: no gateway", {{0, 0, 0, 7, 5}}, Route{"", "{ETH}"}},
      {"equal metrics: the first", {{0, 0, ip(1, 1, 1, 1), 7, 5}, {0, 0, ip(2, 2, 2, 2), 12, 5}},
       Route{"1.1.1.1", "{ETH}"}},
      {"an unlisted adapter (loopback) is no way out", {{0, 0, ip(127, 0, 0, 1), 1, 1}}, std::nullopt},
      {"no default route at all", {{ip(10, 0, 0, 0), ip(255, 0, 0, 0), 0, 7, 1}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(win32::PickDefaultRoute(c.routes, adapters), c.expected) << c.what;
}

// Whatever wine's own table holds, the answer must name an adapter the
// system lists, with a dotted gateway or none.
TEST(DefaultRoute, TheSystemsAnswerNamesAListedAdapter) {
  const auto interfaces = platform::MakeSystemNetInterfaces();
  const auto route = interfaces->CurrentDefaultRoute();
  if (!route) GTEST_SKIP() << "no default route through a listed adapter here";
  EXPECT_TRUE(interfaces->Exists(route->interface)) << route->interface;
  if (!route->gateway.empty()) {
    EXPECT_EQ(std::count(route->gateway.begin(), route->gateway.end(), '.'), 3);
  }
}

// A registry key's default value, set for the test and put back after it.
class ClassValue {
 public:
  // `root`: the key that goes again when `key` was not there before.
  ClassValue(const std::wstring& key, const std::wstring& value, const std::wstring& root = L"")
      : key_(key), root_(root.empty() ? key : root) {
    wchar_t old[512];
    DWORD size = sizeof old;
    had_ = ::RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, old, &size) == ERROR_SUCCESS;
    if (had_) old_ = old;
    Set(value);
  }
  ~ClassValue() {
    if (had_) {
      Set(old_);
    } else {
      ::RegDeleteTreeW(HKEY_CLASSES_ROOT, root_.c_str());
    }
  }

 private:
  void Set(const std::wstring& value) {
    HKEY k = nullptr;
    if (::RegCreateKeyExW(HKEY_CLASSES_ROOT, key_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) ==
        ERROR_SUCCESS) {
      ::RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
      ::RegCloseKey(k);
    }
  }
  std::wstring key_;
  std::wstring root_;
  bool had_ = false;
  std::wstring old_;
};

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The shell opens what it has a command for; what it cannot open goes to
// the ".htm" handler with the address appended. The handler here is a
// stand-in that records its arguments, so no browser of the machine starts.
TEST_F(WinTunnelTest, TheDesktopOpensThroughTheShellAndFallsBackToTheHtmHandler) {
  const std::string pid = std::to_string(::GetCurrentProcessId());
  StandIn("browser/opener.exe");
  const std::string opener = std::filesystem::absolute("browser/opener.exe").string();
  const std::wstring command = L"\"" + W(opener) + L"\" \"%1\"";
  auto waitForCalls = [this](std::size_t n) {
    for (int i = 0; i < 500 && Calls().size() < n; ++i) ::Sleep(20);
    return Calls();
  };

  // A document of a type the shell knows.
  const std::wstring type = L"MvTestDoc" + W(pid);
  ClassValue extension(L".mvdoc" + W(pid), type);
  ClassValue open(type + L"\\shell\\open\\command", command, type);
  const std::string doc = std::filesystem::absolute("page.mvdoc" + pid).string();
  test::WriteBytes(doc, "x");
  auto opened = platform::OpenWithDesktop(doc, SW_SHOWNORMAL);
  EXPECT_EQ(opened.opener, nullptr) << "the shell answers at once";
  EXPECT_FALSE(opened.tryHandler);
  EXPECT_GT(opened.result, 32);
  auto calls = waitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].args.size(), 1u);
  EXPECT_EQ(Lower(calls[0].args[0]), Lower(doc));

  // One it does not know: the ".htm" handler gets it.
  const std::wstring page = L"MvTestHtml" + W(pid);
  ClassValue htm(L".htm", page);
  ClassValue htmOpen(page + L"\\shell\\open\\command", command, page);
  const std::string unknown = std::filesystem::absolute("page.mvnone" + pid).string();
  test::WriteBytes(unknown, "x");
  opened = platform::OpenWithDesktop(unknown, SW_SHOWNORMAL);
  EXPECT_EQ(opened.result, 33);
  calls = waitForCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args, std::vector<std::string>{unknown});
}

}  // namespace
}  // namespace mv::tunnel
