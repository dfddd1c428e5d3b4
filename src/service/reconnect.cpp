/*
 * Pure rules for reconnecting: retry waits that grow by doubling, link-name pattern matching, and
 * picking and comparing the uplink default route.
 */
#include "service/reconnect.h"

#include <algorithm>

namespace mv::service {

std::chrono::seconds RetryDelay(std::chrono::seconds interval, int failures) {
  // Example: interval 5s, 3 failures gives 5, 10, 20, 40, so 40s. With 5 failures the doubling
  // stops at 80, and min gives the 60s cap. An interval of 0 starts at 1s.
  const auto cap = std::max(kMaxRetryDelay, interval);
  auto delay = std::max(interval, std::chrono::seconds(1));
  for (int i = 0; i < failures && delay < cap; ++i) delay *= 2;
  return std::min(delay, cap);
}

bool LinkMatches(std::string_view device, std::string_view name) {
  if (device.empty()) return false;
  if (device.back() != '*') return device == name;
  device.remove_suffix(1);
  // "ppp*" matches "ppp0" but not "ppp" itself, because the name must be longer than the part
  // before "*".
  return name.size() > device.size() && name.substr(0, device.size()) == device;
}

std::optional<platform::DefaultRouteEntry> PickUplink(const std::vector<platform::DefaultRouteEntry>& routes,
                                                      std::string_view device, std::string_view keep) {
  std::optional<platform::DefaultRouteEntry> best;
  for (const auto& r : routes) {
    // Routes into the tunnel's link are skipped unless they are the kept uplink. On equal metrics
    // the first route stays.
    if (LinkMatches(device, r.interface) && r.interface != keep) continue;
    if (!best || r.metric < best->metric) best = r;
  }
  return best;
}

bool UplinkMoved(const std::optional<platform::DefaultRouteEntry>& before,
                 const std::optional<platform::DefaultRouteEntry>& now) {
  if (!now) return false;
  return !before || before->interface != now->interface || before->gateway != now->gateway;
}

}  // namespace mv::service
