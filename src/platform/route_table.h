#pragma once
// Route table files (".tem"): one route a line,
//   ADD <net> MASK <mask> <gateway> METRIC <metric> IF <interface>
//   DELETE <net> MASK <mask> <gateway> [METRIC <metric>] [IF <interface>]
// where <gateway>, <metric> and <interface> may be "default": the gateway and
// interface of the default route as it was before the tunnel, and the
// system's default metric. Keywords are matched without regard to case;
// blank lines and lines starting with ";" or "#" are comments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::routes {

struct RouteRow {
  enum class Op { kAdd, kDelete };
  Op op = Op::kAdd;
  std::uint32_t network = 0;  // host order, masked
  int prefix = 0;             // 0..32
  std::optional<std::uint32_t> gateway;  // nullopt: the default route's
  std::optional<std::uint32_t> metric;   // nullopt: the system's default
  std::string interface;                 // "": the default route's
};

struct ParsedLine {
  enum class Kind { kRoute, kComment, kError };
  Kind kind = Kind::kComment;
  RouteRow row;
  std::string error;  // for kError: what is wrong
};

ParsedLine ParseRouteLine(std::string_view line);

// Dotted quad to a host-order number; nullopt for anything else (no leading
// or trailing text, four parts of 0..255 in decimal).
std::optional<std::uint32_t> ParseDottedQuad(std::string_view text);
std::string FormatDottedQuad(std::uint32_t address);

// The prefix length of a contiguous mask; nullopt when the mask has holes.
std::optional<int> PrefixOfMask(std::uint32_t mask);
std::uint32_t MaskOfPrefix(int prefix);

struct Cidr {
  std::uint32_t network;
  int prefix;
  bool operator==(const Cidr&) const = default;
};
// The fewest networks that cover exactly first..last (inclusive).
std::vector<Cidr> RangeToCidrs(std::uint32_t first, std::uint32_t last);

}  // namespace mv::routes
