#include "platform/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "platform/route_apply.h"

namespace mv::platform {
namespace {

class SystemNetInterfaces final : public NetInterfaces {
 public:
  bool Exists(const std::string& name) override {
    return !name.empty() && ::if_nametoindex(name.c_str()) != 0;
  }

  std::string IPv4Address(const std::string& name) override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return "";
    std::string found;
    bool seen = false;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_name || name != a->ifa_name) continue;
      seen = true;
      if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
          found = text;
          break;
        }
      }
    }
    ::freeifaddrs(list);
    if (!found.empty()) return found;
    // An interface without an IPv4 address is listed the way the original
    // listing shows one: with the empty address.
    return seen || Exists(name) ? "0.0.0.0" : "";
  }

  std::optional<DefaultRoute> CurrentDefaultRoute() override { return routes::FindDefaultRoute(); }
};

}  // namespace

std::shared_ptr<NetInterfaces> MakeSystemNetInterfaces() {
  return std::make_shared<SystemNetInterfaces>();
}

}  // namespace mv::platform
