#pragma once
// Questions about the machine's network interfaces (getifaddrs).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mv::platform {

class NetInterfaces {
 public:
  virtual ~NetInterfaces() = default;
  // True when an interface of that name exists.
  virtual bool Exists(const std::string& name) = 0;
  // The first IPv4 address of the interface in dotted form; "0.0.0.0" when
  // the interface exists without one; "" when there is no such interface.
  virtual std::string IPv4Address(const std::string& name) = 0;

  // The default route as it is now: its gateway (dotted IPv4, "" for a route
  // without one) and its interface. The one of least metric that does not
  // go into a TUN/TAP device; nullopt when there is none (or the platform
  // cannot say).
  struct DefaultRoute {
    std::string gateway;
    std::string interface;
    bool operator==(const DefaultRoute&) const = default;
  };
  virtual std::optional<DefaultRoute> CurrentDefaultRoute() { return std::nullopt; }

  // Bytes received and sent through the interface since it came up.
  struct Traffic {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    bool operator==(const Traffic&) const = default;
  };
  // nullopt when there is no such interface (or the platform cannot say).
  virtual std::optional<Traffic> TrafficOf(const std::string& /*name*/) { return std::nullopt; }
};

// The counters of one interface in the kernel's table of all of them
// ("/proc/net/dev": two heading lines, then "<name>: <16 numbers>", the
// first the received bytes, the ninth the sent ones). nullopt when the
// table has no well-formed line for `name`.
std::optional<NetInterfaces::Traffic> ParseInterfaceTraffic(std::string_view table, std::string_view name);

// The interfaces of this system (of the network namespace the process is in).
std::shared_ptr<NetInterfaces> MakeSystemNetInterfaces();

}  // namespace mv::platform
