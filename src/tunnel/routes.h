#pragma once
// Split routes: the route helper in "route/" applies table files around a
// tunnel (mode 1 before and after it, mode 2 by the server's region once it
// is up), and the routing choices of the main window's drop-down list.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::tunnel {

inline constexpr int kRouteNone = 0;
inline constexpr int kRouteBefore = 1;
inline constexpr int kRouteRegion = 2;

// Mode 1: applies "addroute.tem"; any other mode: the table of the server's
// region. The run is queued, and the route helper runs one table after
// another, in the order they were asked for; the caller of mode 1 waits
// until its run has started (the tunnel starts after it), no caller waits
// for a run's end. What the helper reports about rows it could not apply
// goes to the error log.
void AddRoutes(int mode);
// Applies "delroute.tem", in the same way.
void DeleteRoutes();

// Notes the default route as it is now, before a tunnel starts; the helper
// is handed it as the meaning of "default" in the tables.
void RecordDefaultRoute();

// The table file of a region name ("中国" -> "china.tem"); "" for others.
std::string RegionTableFile(std::string_view regionName);

// What the routing drop-down shows.
struct RouteChoices {
  std::vector<std::string> items;  // translated texts, in order
  int selected = 0;                // index of the selected item
  std::string tip;                 // translated tip
};

using Translator = std::function<std::string(std::string_view key)>;

// The choices for a clicked server's region code, or for no server (start,
// or a click on empty space) when `regionCode` is empty.
RouteChoices RouteChoicesFor(std::optional<int> regionCode, const Translator& translate);

// The tip for an item the user picked: "str_pip_tip_N" for the first N in
// 0..5 whose "str_pip_N" translates to `itemText`; nullopt when none does
// (the tip stays as it is).
std::optional<std::string> RouteTipForItem(std::string_view itemText,
                                           const Translator& translate);

// The routing mode of the drop-down's text at a connect: the text of
// "str_pip_2" gives 2, that of "str_pip_1" gives 1, anything else 0.
int RouteModeForChoice(std::string_view choiceText, const Translator& translate);

}  // namespace mv::tunnel
