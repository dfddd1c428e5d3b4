#pragma once
// Applies route rows to the system's main routing table.
#include <optional>
#include <string>
#include <vector>

#include "platform/net_interfaces.h"
#include "platform/route_table.h"

namespace mv::routes {

struct ApplyReport {
  int applied = 0;
  int failed = 0;
  std::vector<std::string> errors;  // one text per failed row (the first few)
};

// "default" in a row means the default route as it was before the tunnel:
// `recorded` when the caller noted it then (a tunnel may have replaced the
// default route since, even by a link that is not a TUN/TAP device), else
// the default route of least metric whose interface is not a TUN/TAP device.
// Adding replaces a route to the same network and metric; deleting a route
// that is not there counts as done.
ApplyReport ApplyRoutes(const std::vector<RouteRow>& rows,
                        const std::optional<platform::NetInterfaces::DefaultRoute>& recorded = std::nullopt);

// The default route of least metric whose interface is not a TUN/TAP device.
std::optional<platform::NetInterfaces::DefaultRoute> FindDefaultRoute();

}  // namespace mv::routes
