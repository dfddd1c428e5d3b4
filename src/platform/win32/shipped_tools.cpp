/*
 * Builds the command lines of the tunnel's helper tools and reads their printed output. The
 * functions keep no state and only look at text, except SystemIs64Bit, which asks the system.
 */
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

std::optional<std::string> ListedAdapter(std::string_view listing) {
  const auto open = listing.find('{');
  const auto close = listing.find('}');
  // A "}" before the first "{" cannot close it: no name there.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  // The braces are kept. For "x {A1} y", open is 2 and close is 5, so the length 5 - 2 + 1 = 4
  // gives "{A1}".
  return std::string(listing.substr(open, close - open + 1));
}

// Either success line counts. Any other output, empty output included, is a failed install.
bool TapInstallSucceeded(std::string_view output) {
  return output.find("Drivers updated successfully") != std::string_view::npos ||
         output.find("Drivers installed successfully") != std::string_view::npos;
}

platform::tap::Removal TapRemovalOutcome(std::string_view output) {
  if (output.find("No devices removed") != std::string_view::npos) return platform::tap::Removal::kNothingInstalled;
  // Output that names neither phrase counts as kFailed.
  if (output.find("Removed") != std::string_view::npos) return platform::tap::Removal::kRemoved;
  return platform::tap::Removal::kFailed;
}

}  // namespace mv::win32
