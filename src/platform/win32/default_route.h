#pragma once
// Picking the default route from the system's IPv4 route table and its
// adapters (GetIpForwardTable and GetAdaptersInfo give the rows).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/net_interfaces.h"

namespace mv::win32 {

struct RouteRow {
  std::uint32_t destination = 0;  // network byte order, as the table has them
  std::uint32_t mask = 0;
  std::uint32_t nextHop = 0;
  std::uint32_t interfaceIndex = 0;
  std::uint32_t metric = 0;
};

struct AdapterRow {
  std::uint32_t index = 0;
  std::string name;         // "{GUID}"
  std::string description;  // "TAP-Windows Adapter V9", ...
};

// The route to 0.0.0.0/0 of least metric (the first of equals) through an
// adapter that is listed and is not a TAP adapter, named by the adapter's
// name; a gateway of 0.0.0.0 (on the link) gives "". Nullopt when none.
std::optional<platform::NetInterfaces::DefaultRoute> PickDefaultRoute(const std::vector<RouteRow>& routes,
                                                                      const std::vector<AdapterRow>& adapters);

// Dotted form of an address in network byte order.
std::string DottedAddress(std::uint32_t address);

}  // namespace mv::win32
