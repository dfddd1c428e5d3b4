#pragma once
// The system resolver's settings for one link: where that link's name
// queries go. Set for a tunnel's link so that every name is looked up
// through the tunnel, and taken back when the tunnel ends.
#include <memory>
#include <string>
#include <vector>

namespace mv::platform {

class LinkDns {
 public:
  virtual ~LinkDns() = default;
  // True when a resolver that takes per-link settings runs and serves the
  // network this process is in (one serving another network namespace
  // would be given settings for a link it does not know).
  virtual bool Available() = 0;
  // Sends the queries for every name to `servers` (dotted IPv4 or IPv6) on
  // `link`, which becomes the resolver's default route. False when it was
  // not taken (nothing is then known to have changed).
  [[nodiscard]] virtual bool SetLink(const std::string& link, const std::vector<std::string>& servers) = 0;
  // Forgets what was set for `link`. False when it could not be asked.
  [[nodiscard]] virtual bool RevertLink(const std::string& link) = 0;
};

// systemd-resolved on the system bus (or the bus DBUS_SYSTEM_BUS_ADDRESS
// names).
std::shared_ptr<LinkDns> MakeResolvedLinkDns();

}  // namespace mv::platform
