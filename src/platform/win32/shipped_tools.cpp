#include "platform/win32/shipped_tools.h"

#include "platform/system_info.h"

namespace mv::win32 {

std::string TapDriverFolder(bool system64) { return system64 ? "openvpn\\driver_x64" : "openvpn\\driver_x86"; }

// WOW64 alone would send a 64-bit build to the 32-bit driver.
bool SystemIs64Bit() { return sizeof(void*) == 8 || sys::IsWow64(); }

std::string TapInstallerCommand(bool install) {
  return std::string("tapinstall.exe ") + (install ? "install" : "remove") + " OemWin2k.inf tap0901";
}

std::string RouteHelperCommand(std::string_view table) {
  return "rundll32.exe cmroute.dll,SetRoutes /STATIC_FILE_NAME " + std::string(table) +
         "  /DONT_REQUIRE_URL /IPHLPAPI_ACCESS_DENIED_OK";
}

}  // namespace mv::win32
