// The pieces of the Windows front end's system calls that can be checked
// here: the ".htm" fallback's command line, the single-instance mutex and
// the helper programs' command lines.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/shell.h"
#include "platform/win32/shipped_tools.h"

namespace mv::win32 {
namespace {

TEST(HtmlHandler, CommandIsCutBeforeItsArgumentAndTakesTheUrl) {
  struct Case {
    const char* command;
    const char* line;
  } cases[] = {
      {"\"C:\\Program Files\\B\\b.exe\" -nohome \"%1\"", "\"C:\\Program Files\\B\\b.exe\" -nohome  http://a/?x=1"},
      {"C:\\b.exe %1", "C:\\b.exe  http://a/?x=1"},
      {"C:\\b.exe -url %1 -new", "C:\\b.exe -url  http://a/?x=1"},
      {"\"C:\\b.exe\"", "\"C:\\b.exe\" http://a/?x=1"},
      {"C:\\b.exe \"%1\" %1", "C:\\b.exe  http://a/?x=1"},
      {"", " http://a/?x=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(HtmlHandlerCommand(c.command, "http://a/?x=1"), c.line) << c.command;
}

TEST(NamedMutex, TheSecondHolderLearnsItCameSecond) {
  const std::string name = "marevo-test-mutex-" + std::to_string(::GetCurrentProcessId());
  bool existed = true;
  auto first = NamedMutex::Create(name, existed);
  ASSERT_TRUE(first);
  EXPECT_FALSE(existed);
  auto second = NamedMutex::Create(name, existed);
  ASSERT_TRUE(second);
  EXPECT_TRUE(existed);
  second.reset();
  first.reset();
  auto again = NamedMutex::Create(name, existed);
  EXPECT_FALSE(existed);  // gone with its last holder
}

TEST(ShippedTools, CommandLines) {
  EXPECT_EQ(TapInstallerCommand(true), "tapinstall.exe install OemWin2k.inf tap0901");
  EXPECT_EQ(TapInstallerCommand(false), "tapinstall.exe remove OemWin2k.inf tap0901");
  EXPECT_EQ(TapDriverFolder(true), "openvpn\\driver_x64");
  EXPECT_EQ(TapDriverFolder(false), "openvpn\\driver_x86");
  if constexpr (sizeof(void*) == 8) {
    EXPECT_TRUE(SystemIs64Bit());
  }
  EXPECT_EQ(RouteHelperCommand("china.tem"),
            "rundll32.exe cmroute.dll,SetRoutes /STATIC_FILE_NAME china.tem  /DONT_REQUIRE_URL /IPHLPAPI_ACCESS_DENIED_OK");
}

TEST(DebugOutput, AcceptsAnyText) {
  DebugOutput("status: 已连接");  // nothing to see without a debugger; it must not fail
  DebugOutput("");
}

}  // namespace
}  // namespace mv::win32
