#pragma once
// The named exit event of OpenVPN's "--service <name> 0": OpenVPN creates
// and watches it; the program only opens it and signals it, never waits.
#include <string>

namespace mv::win32 {

// Opens the event with full access and signals it. False when no event of
// that name exists (OpenVPN is not running or has not got that far).
[[nodiscard]] bool SignalNamedEvent(const std::string& name);

}  // namespace mv::win32
