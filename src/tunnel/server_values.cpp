/*
 * Checks the server address and, for the OpenVPN types, the port before a connect; the address
 * check is the dotted-quad parser's, the port check is done here.
 */
#include "tunnel/server_values.h"

#include <algorithm>
#include <charconv>

#include "platform/route_table.h"
#include "tunnel/tunnel_state.h"

namespace mv::tunnel {

bool IsValidServerAddress(std::string_view text) {
  return routes::ParseDottedQuad(text).has_value();
}

bool IsValidServerPort(std::string_view text) {
  // More than five characters is refused before parsing, so the value read stays within 99999.
  if (text.empty() || text.size() > 5) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  unsigned port = 0;
  std::from_chars(text.data(), text.data() + text.size(), port);
  return port >= 1 && port <= 65535;
}

bool CheckServerValues(int connectionType, std::string_view address, std::string_view port) {
  if (!IsValidServerAddress(address)) return false;
  const bool openVpn = connectionType == kTypeOpenVpnUdp || connectionType == kTypeOpenVpnTcp;
  return !openVpn || IsValidServerPort(port);
}

}  // namespace mv::tunnel
