#pragma once
// What happens to the machine's network that a tunnel has to follow: its
// links and routes change (a cable, a new network, a moved default route),
// and the machine wakes from sleep.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mv::platform {

struct WatchHandlers {
  // Links, addresses or IPv4 routes changed; a burst of changes is told once,
  // after it has settled.
  std::function<void()> networkChanged;
  // The machine came back from sleep (logind's PrepareForSleep(false)).
  std::function<void()> resumed;
};

// Watches on a thread of its own until it is destroyed; the handlers are
// called on that thread. The system bus is the one DBUS_SYSTEM_BUS_ADDRESS
// names, else the system's; without one only the network is watched.
class NetworkWatch {
 public:
  virtual ~NetworkWatch() = default;
};

std::unique_ptr<NetworkWatch> StartNetworkWatch(WatchHandlers handlers);

// An IPv4 default route of the main table.
struct DefaultRouteEntry {
  std::string gateway;    // dotted IPv4, "" for a route without one
  std::string interface;
  std::uint32_t metric = 0;
  bool operator==(const DefaultRouteEntry&) const = default;
};

// The IPv4 default routes there are now.
std::vector<DefaultRouteEntry> DefaultRoutes();

// An address of one of the machine's links, with the network it is on.
struct LinkAddress {
  std::string interface;
  std::string network;  // "192.168.1.0/24", "fd00:1::/64": the address's prefix, masked
  bool operator==(const LinkAddress&) const = default;
};

// The addresses of the links there are now (IPv4 and IPv6, global and
// site scope; link-local ones are the same everywhere and left out).
std::vector<LinkAddress> LinkAddresses();

}  // namespace mv::platform
