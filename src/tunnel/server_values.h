#pragma once
// The one check of the server values from the back end before a connect
// uses them: they go into files (phonebook, client configuration) and
// command lines, so nothing else may get through.
#include <string_view>

namespace mv::tunnel {

// A dotted IPv4 address of four decimal parts 0..255, nothing else.
bool IsValidServerAddress(std::string_view text);
// A decimal port 1..65535, nothing else.
bool IsValidServerPort(std::string_view text);

// The address, and for the OpenVPN types also the port, of a connect of
// `connectionType`.
[[nodiscard]] bool CheckServerValues(int connectionType, std::string_view address,
                                     std::string_view port);

}  // namespace mv::tunnel
