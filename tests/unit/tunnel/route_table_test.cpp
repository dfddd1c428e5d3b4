// Route table lines and the address arithmetic behind the region tables.
#include <gtest/gtest.h>

#include "platform/route_table.h"

namespace mv::routes {
namespace {

using Kind = ParsedLine::Kind;

// Each case pairs one route line with the row ParseRouteLine must build from it. A "default"
// gateway or metric comes out as nullopt and a "default" interface as "". The mask becomes a
// prefix length. Keywords match in either case, and leading blanks, tabs and a trailing CR are
// ignored.
TEST(RouteTable, ParsesAddAndDeleteRows) {
  struct Case {
    const char* line;
    RouteRow::Op op;
    const char* network;
    int prefix;
    std::optional<std::string> gateway;
    std::optional<std::uint32_t> metric;
    std::string interface;
  } cases[] = {
      {"ADD 1.0.1.0 MASK 255.255.255.0 default METRIC default IF default", RouteRow::Op::kAdd,
       "1.0.1.0", 24, std::nullopt, std::nullopt, ""},
      {"add 10.0.0.0 mask 255.0.0.0 192.168.1.1 metric 5 if eth0", RouteRow::Op::kAdd, "10.0.0.0",
       8, "192.168.1.1", 5u, "eth0"},
      {"  ADD\t8.8.8.8 MASK 255.255.255.255 default METRIC 1 IF default\r", RouteRow::Op::kAdd,
       "8.8.8.8", 32, std::nullopt, 1u, ""},
      {"DELETE 1.0.2.0 MASK 255.255.254.0 default", RouteRow::Op::kDelete, "1.0.2.0", 23,
       std::nullopt, std::nullopt, ""},
      {"DELETE 1.0.8.0 MASK 255.255.248.0 default METRIC default IF default",
       RouteRow::Op::kDelete, "1.0.8.0", 21, std::nullopt, std::nullopt, ""},
      // Host bits beyond the mask are dropped.
      {"ADD 10.1.2.3 MASK 255.255.0.0 default METRIC default IF default", RouteRow::Op::kAdd,
       "10.1.0.0", 16, std::nullopt, std::nullopt, ""},
  };
  // SCOPED_TRACE tags each failure below with its line. The ASSERT stops a case that did not parse
  // before its row fields are read, and it prints p.error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto p = ParseRouteLine(c.line);
    ASSERT_EQ(p.kind, Kind::kRoute) << p.error;
    EXPECT_EQ(p.row.op, c.op);
    EXPECT_EQ(FormatDottedQuad(p.row.network), c.network);
    EXPECT_EQ(p.row.prefix, c.prefix);
    // The gateway is formatted only when present, so a row without one must keep nullopt rather
    // than show some address.
    EXPECT_EQ(p.row.gateway ? std::optional(FormatDottedQuad(*p.row.gateway)) : std::nullopt,
              c.gateway);
    EXPECT_EQ(p.row.metric, c.metric);
    EXPECT_EQ(p.row.interface, c.interface);
  }
}

// Blank, whitespace-only, ';' and '#' lines are comments. Each other case breaks one rule: an
// unknown verb, no gateway, no MASK keyword, a mask with holes, an octet over 255, three octets, a
// gateway that is neither a quad nor "default", a non-numeric metric, an ADD without IF, IF
// without a name, words after the interface, or an over-long interface name.
TEST(RouteTable, CommentsAndBadLines) {
  struct Case {
    const char* line;
    Kind kind;
  } cases[] = {
      {"", Kind::kComment},
      {"   \r", Kind::kComment},
      {"; a comment", Kind::kComment},
      {"# another", Kind::kComment},
      {"REMOVE 1.0.0.0 MASK 255.0.0.0 default", Kind::kError},
      {"ADD 1.0.0.0 MASK 255.0.0.0", Kind::kError},
      {"ADD 1.0.0.0 255.0.0.0 default METRIC 1 IF default", Kind::kError},
      {"ADD 1.0.0.0 MASK 255.0.255.0 default METRIC 1 IF default", Kind::kError},  // holes
      {"ADD 1.0.0.256 MASK 255.0.0.0 default METRIC 1 IF default", Kind::kError},
      {"ADD 1.0.0 MASK 255.0.0.0 default METRIC 1 IF default", Kind::kError},
      {"ADD 1.0.0.0 MASK 255.0.0.0 gw METRIC 1 IF default", Kind::kError},
      {"ADD 1.0.0.0 MASK 255.0.0.0 default METRIC x IF default", Kind::kError},
      {"ADD 1.0.0.0 MASK 255.0.0.0 default METRIC 1", Kind::kError},
      {"ADD 1.0.0.0 MASK 255.0.0.0 default METRIC 1 IF", Kind::kError},
      {"ADD 1.0.0.0 MASK 255.0.0.0 default METRIC 1 IF eth0 METRIC 2", Kind::kError},
      {"ADD 1.0.0.0 MASK 255.0.0.0 default METRIC 1 IF averyveryverylongname", Kind::kError},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRouteLine(c.line).kind, c.kind) << c.line;
}

TEST(RouteTable, DottedQuads) {
  EXPECT_EQ(ParseDottedQuad("0.0.0.0"), 0u);
  EXPECT_EQ(ParseDottedQuad("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(ParseDottedQuad("10.213.0.1"), 0x0AD50001u);
  for (const char* bad : {"", "1.2.3", "1.2.3.4.", "1.2.3.4.5", "1..3.4", "a.b.c.d", "1.2.3.4 ",
                          " 1.2.3.4", "1.2.3.1000", "-1.2.3.4", "1.2.3.4;x", "1.2.3.0x1"})
    EXPECT_FALSE(ParseDottedQuad(bad).has_value()) << bad;
}

// MaskOfPrefix and PrefixOfMask must undo each other for every prefix from 0 to 32. A mask whose
// ones are not one leading run, whether it has gaps or leading zeros, has no prefix.
TEST(RouteTable, MasksAndPrefixes) {
  for (int p = 0; p <= 32; ++p) EXPECT_EQ(PrefixOfMask(MaskOfPrefix(p)), p);
  EXPECT_FALSE(PrefixOfMask(0xFF00FF00u).has_value());
  EXPECT_FALSE(PrefixOfMask(0x00FFFFFFu).has_value());
}

TEST(RouteTable, RangesBecomeTheFewestNetworks) {
  auto q = [](const char* text) { return *ParseDottedQuad(text); };
  struct Case {
    const char* first;
    const char* last;
    std::vector<std::pair<const char*, int>> cidrs;
  } cases[] = {
      {"1.0.1.0", "1.0.1.255", {{"1.0.1.0", 24}}},
      {"1.0.1.0", "1.0.3.255", {{"1.0.1.0", 24}, {"1.0.2.0", 23}}},
      {"10.0.0.5", "10.0.0.5", {{"10.0.0.5", 32}}},
      {"10.0.0.1", "10.0.0.6", {{"10.0.0.1", 32}, {"10.0.0.2", 31}, {"10.0.0.4", 31}, {"10.0.0.6", 32}}},
      {"0.0.0.0", "255.255.255.255", {{"0.0.0.0", 0}}},
      {"255.255.255.254", "255.255.255.255", {{"255.255.255.254", 31}}},
  };
  for (const auto& c : cases) {
    std::vector<Cidr> expected;
    for (const auto& [n, p] : c.cidrs) expected.push_back({q(n), p});
    EXPECT_EQ(RangeToCidrs(q(c.first), q(c.last)), expected) << c.first << "-" << c.last;
  }
  // A first address above the last is an empty range, not a wrapped one; the whole space and the
  // top two addresses above check blocks ending at 255.255.255.255.
  EXPECT_TRUE(RangeToCidrs(2, 1).empty());
}

}  // namespace
}  // namespace mv::routes
