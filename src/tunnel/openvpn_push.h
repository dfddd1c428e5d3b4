#pragma once
// What an OpenVPN server pushes to its client, as far as the service needs
// it beyond OpenVPN itself: the resolvers of the tunnel (OpenVPN on this
// system leaves DNS to others) and whether the tunnel carries IPv6. Read
// from OpenVPN's output, where it reports each "PUSH_REPLY" it received.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::tunnel {

struct PushedOptions {
  std::vector<std::string> dns4;  // dotted IPv4, in the order pushed
  std::vector<std::string> dns6;  // IPv6 as written
  bool ipv6 = false;              // an IPv6 address or route was pushed
  bool operator==(const PushedOptions&) const = default;
  // Adds what a further message of the same reply brought.
  void Merge(const PushedOptions& more);
};

// The options of one "PUSH_REPLY" message in a line of OpenVPN's output;
// nullopt for a line that reports none. Addresses that are not ones are
// left out.
std::optional<PushedOptions> ParsePushReply(std::string_view line);

}  // namespace mv::tunnel
