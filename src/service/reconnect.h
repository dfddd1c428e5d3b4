#pragma once
// The rules of bringing a dropped tunnel back: how long to wait before the
// next try, and which of the machine's default routes is the link the
// tunnel runs over (so that a move to another one is told apart from the
// tunnel's own routes).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network_watch.h"

namespace mv::service {

// The longest wait between tries, unless the interval asked for is longer.
inline constexpr std::chrono::seconds kMaxRetryDelay{60};
// A tunnel that stayed up this long starts the waits anew at its next drop.
inline constexpr std::chrono::seconds kStableUp{60};

// The wait before try `failures` + 1 of an episode: the interval, doubled
// for each try that failed, up to a minute (or the interval, if longer).
std::chrono::seconds RetryDelay(std::chrono::seconds interval, int failures);

// True when `name` is the link `device` names: the same name, or one that
// begins with a pattern's part before its "*".
bool LinkMatches(std::string_view device, std::string_view name);

// The default route the machine's traffic takes outside the tunnel: the one
// of least metric that does not go into the tunnel's link (`device`, a name
// or pattern), unless that link is `keep` (the uplink the tunnel started
// over: a PPPoE link matches a dial-up tunnel's pattern).
std::optional<platform::DefaultRouteEntry> PickUplink(const std::vector<platform::DefaultRouteEntry>& routes,
                                                      std::string_view device, std::string_view keep);

// Whether moving from `before` to `now` is a move the tunnel must follow
// (another link or gateway, or one appearing); a metric alone is not.
bool UplinkMoved(const std::optional<platform::DefaultRouteEntry>& before,
                 const std::optional<platform::DefaultRouteEntry>& now);

}  // namespace mv::service
