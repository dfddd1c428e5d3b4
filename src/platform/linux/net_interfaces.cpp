#include "platform/net_interfaces.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/route_apply.h"

namespace mv::platform {
namespace {

class SystemNetInterfaces final : public NetInterfaces {
 public:
  bool Exists(const std::string& name) override {
    return !name.empty() && ::if_nametoindex(name.c_str()) != 0;
  }

  // One question to the kernel for the one device, rather than a listing
  // of all of them: it is asked the moment a tunnel comes up. The kernel
  // answers with the first address labelled with the name, as a listing
  // would show it first under that name.
  std::string IPv4Address(const std::string& name) override {
    ifreq request{};
    if (name.empty() || name.size() >= sizeof request.ifr_name) return "";
    name.copy(request.ifr_name, name.size());
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return "";
    const int rc = ::ioctl(s, SIOCGIFADDR, &request);
    ::close(s);
    if (rc != 0) {
      // An interface without an IPv4 address is listed the way the original
      // listing shows one: with the empty address.
      return Exists(name) ? "0.0.0.0" : "";
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(&request.ifr_addr);
    return ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) ? text : "";
  }

  std::optional<DefaultRoute> CurrentDefaultRoute() override { return routes::FindDefaultRoute(); }

  // The table of the network namespace this process is in.
  std::optional<Traffic> TrafficOf(const std::string& name) override {
    const auto table = fs::ReadFile("/proc/net/dev");
    return table ? ParseInterfaceTraffic(*table, name) : std::nullopt;
  }
};

}  // namespace

std::shared_ptr<NetInterfaces> MakeSystemNetInterfaces() {
  return std::make_shared<SystemNetInterfaces>();
}

}  // namespace mv::platform
