#pragma once
// What the service changes on the machine for a tunnel besides the engine's
// own work, and what it asks about the machine: the packet filter, the
// resolver's per-link settings, routes and the tunnel's link, the OpenVPN
// a run left behind. The system's in the program; a scripted double in
// tests.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/network_watch.h"
#include "platform/packet_filter.h"
#include "platform/route_table.h"

namespace mv::service {

class Machine {
 public:
  virtual ~Machine() = default;

  // One nft transaction.
  [[nodiscard]] virtual platform::FilterResult Filter(const std::string& script) = 0;

  // The resolver's per-link settings (see platform/link_dns.h).
  virtual bool ResolverAvailable() = 0;
  [[nodiscard]] virtual bool SetLinkDns(const std::string& link, const std::vector<std::string>& servers) = 0;
  virtual bool RevertLinkDns(const std::string& link) = 0;

  virtual std::vector<platform::DefaultRouteEntry> DefaultRoutes() = 0;
  virtual std::vector<platform::LinkAddress> LinkAddresses() = 0;
  virtual bool HasHostRoute(const std::string& address) = 0;
  virtual bool DeleteHostRoute(const std::string& address) = 0;
  // The tunnel's link without addresses and routes, down.
  virtual bool ResetLink(const std::string& link) = 0;

  // The networks a table of the data folder's "route" folder adds
  // ("addroute.tem"); none when it cannot be read.
  virtual std::vector<routes::Cidr> TableNetworks(const std::string& table) = 0;

  // Ends the process of that id and start time (asked first, then killed);
  // nothing when another process has the id now.
  virtual void EndProcess(pid_t pid, std::uint64_t startTicks) = 0;
  // Applies "delroute.tem" with the default route as it is now, and waits
  // for it.
  virtual void DeleteSplitRoutes() = 0;
};

// This system's, for a service with this data folder.
std::shared_ptr<Machine> SystemMachine(std::string dataDir);

}  // namespace mv::service
