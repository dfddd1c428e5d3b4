#pragma once
// Questions about the machine's network interfaces (getifaddrs).
#include <memory>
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
};

// The interfaces of this system (of the network namespace the process is in).
std::shared_ptr<NetInterfaces> MakeSystemNetInterfaces();

}  // namespace mv::platform
