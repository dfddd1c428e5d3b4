#pragma once
// Command lines of the helper programs the Windows tunnel starts: the TAP
// driver installer in its driver folder and the system's route helper.
#include <optional>
#include <string>
#include <string_view>

#include "platform/tunnel_tools.h"

namespace mv::win32 {

// "openvpn\driver_x64" on a 64-bit system, else "openvpn\driver_x86". A
// 64-bit system is one this program runs on as a 64-bit build or under WOW64.
std::string TapDriverFolder(bool system64);
bool SystemIs64Bit();

// "tapinstall.exe install OemWin2k.inf tap0901" and the same with "remove".
std::string TapInstallerCommand(bool install);

// The adapter listing, run in the "openvpn" folder.
inline constexpr const char* kShowAdaptersCommand = "openvpn.exe --show-adapters";

// rundll32 with the route helper on one table: "rundll32.exe
// cmroute.dll,SetRoutes /STATIC_FILE_NAME <table>  /DONT_REQUIRE_URL
// /IPHLPAPI_ACCESS_DENIED_OK" (two blanks after the table, as shipped).
std::string RouteHelperCommand(std::string_view table);

// What the tools' output says. The listing names the first adapter by its
// "{GUID}" (braces included); nullopt when it names none.
std::optional<std::string> ListedAdapter(std::string_view listing);
bool TapInstallSucceeded(std::string_view output);
// "No devices removed" wins over "Removed", which both lines contain.
platform::tap::Removal TapRemovalOutcome(std::string_view output);

}  // namespace mv::win32
