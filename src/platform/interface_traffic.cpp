/*
 * Finds one interface's line in a text table of "name: counters" lines and returns the first and
 * ninth of its sixteen counters. A line whose counters are malformed, too few, or followed by
 * other text gives nullopt.
 */
#include <charconv>

#include "platform/net_interfaces.h"

namespace mv::platform {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<NetInterfaces::Traffic> ParseInterfaceTraffic(std::string_view table, std::string_view name) {
  if (name.empty()) return std::nullopt;
  while (!table.empty()) {
    const auto nl = table.find('\n');
    // A line cut short (a table read in part) is no line.
    if (nl == std::string_view::npos) return std::nullopt;
    const std::string_view line = table.substr(0, nl);
    table.remove_prefix(nl + 1);
    // Interface names hold no ":", so the first one ends the name.
    const auto colon = line.find(':');
    // Lines without a colon, or with another name, are passed over; the first line with a matching
    // name decides the result.
    if (colon == std::string_view::npos || Trim(line.substr(0, colon)) != name) continue;
    std::string_view rest = line.substr(colon + 1);
    std::uint64_t fields[16] = {};
    int count = 0;
    while (count < 16) {
      rest = Trim(rest);
      if (rest.empty()) break;
      const auto r = std::from_chars(rest.data(), rest.data() + rest.size(), fields[count]);
      // Each number must end at a blank or at the line's end, so "12x" refuses the line.
      if (r.ec != std::errc() || (r.ptr != rest.data() + rest.size() && *r.ptr != ' ' && *r.ptr != '\t'))
        return std::nullopt;
      rest.remove_prefix(static_cast<std::size_t>(r.ptr - rest.data()));
      ++count;
    }
    // Exactly sixteen counters are needed: fifteen, or a seventeenth value after them, gives
    // nullopt.
    if (count < 16 || !Trim(rest).empty()) return std::nullopt;
    return NetInterfaces::Traffic{fields[0], fields[8]};
  }
  return std::nullopt;
}

}  // namespace mv::platform
