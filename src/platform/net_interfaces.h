#pragma once
// Questions about the machine's network interfaces (getifaddrs).
#include <memory>
#include <optional>
#include <string>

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
};

// The interfaces of this system (of the network namespace the process is in).
std::shared_ptr<NetInterfaces> MakeSystemNetInterfaces();

}  // namespace mv::platform
