// The leak protection's table as text: what goes into it and what may
// never get in. What the rules let through is proven on a real packet
// filter in tests/e2e/guard.
#include "service/guard_rules.h"

#include <gtest/gtest.h>

#include "service/reconnect.h"

namespace mv::service {
namespace {

using routes::Cidr;

// Dereferences the parse result unchecked, so every literal passed here must be a valid dotted
// quad. The result is the 32-bit address value that Cidr and the range pairs hold.
std::uint32_t Ip(const char* text) { return *routes::ParseDottedQuad(text); }

// This baseline plan has well-formed values, so each spoiling case below changes a single field
// and any missing text comes from that field alone. Type 4 with a port is also the combination the
// host tests use for an OpenVPN connect.
GuardPlan OpenVpnPlan() {
  GuardPlan plan;
  plan.type = 4;
  plan.server = "198.19.0.2";
  plan.port = 1194;
  plan.device = "marevo0";
  plan.uplink = "eth0";
  return plan;
}

TEST(GuardRules, NetworksAreMergedIntoRanges) {
  const struct Case {
    const char* what;
    std::vector<Cidr> networks;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  } cases[] = {
      {"none", {}, {}},
      {"adjacent ones join", {{Ip("10.0.1.0"), 24}, {Ip("10.0.0.0"), 24}}, {{Ip("10.0.0.0"), Ip("10.0.1.255")}}},
      {"a network inside another", {{Ip("10.0.0.0"), 8}, {Ip("10.9.9.0"), 24}}, {{Ip("10.0.0.0"), Ip("10.255.255.255")}}},
      {"apart", {{Ip("10.0.0.0"), 24}, {Ip("10.0.2.0"), 24}},
       {{Ip("10.0.0.0"), Ip("10.0.0.255")}, {Ip("10.0.2.0"), Ip("10.0.2.255")}}},
      {"host bits are masked", {{Ip("10.0.0.77"), 24}}, {{Ip("10.0.0.0"), Ip("10.0.0.255")}}},
      {"the top of the space", {{Ip("255.255.255.0"), 24}, {Ip("255.255.255.255"), 32}, {Ip("255.255.254.0"), 24}},
       {{Ip("255.255.254.0"), Ip("255.255.255.255")}}},
      {"everything", {{0, 0}, {Ip("1.2.3.4"), 32}}, {{0, 0xFFFFFFFFu}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MergeNetworks(c.networks), c.ranges);
  }
}

TEST(GuardRules, ATablesNetworksAreItsAddRows) {
  const std::string table =
      "\xEF\xBB\xBF" "ADD 1.0.1.0 MASK 255.255.255.0 default METRIC default IF default\n"
      "; a comment\n"
      "DELETE 1.0.2.0 MASK 255.255.254.0 default\n"
      "ADD 1.0.8.0 MASK 255.255.248.0 10.0.0.1 METRIC 5 IF eth0\r\n"
      "ADD 1.0.9.0 MASK 255.0.255.0 default METRIC default IF default\n"
      "rubbish\n"
      "add 2.0.0.0 mask 255.0.0.0 default metric default if default";
  EXPECT_EQ(TableNetworks(table), (std::vector<Cidr>{{Ip("1.0.1.0"), 24}, {Ip("1.0.8.0"), 21}, {Ip("2.0.0.0"), 8}}));
}

// A value that could end the rule it stands in never reaches the script:
// the rules that would name it are left out, so the filter is only ever
// tighter for it.
TEST(GuardRules, ValuesThatAreNotWhatTheySayAreLeftOut) {
  const struct Case {
    const char* what;
    std::function<void(GuardPlan&)> spoil;
    const char* absent;
  } cases[] = {
      {"device", [](GuardPlan& p) { p.device = "marevo0\" accept; #"; }, "marevo0"},
      {"device too long", [](GuardPlan& p) { p.device = "a-very-long-name0"; }, "a-very-long-name0"},
      {"server", [](GuardPlan& p) { p.server = "198.19.0.2 accept"; }, "198.19.0.2"},
      {"port", [](GuardPlan& p) { p.port = 70000; }, "70000"},
      {"resolver", [](GuardPlan& p) { p.dns4 = {"10.0.0.1 } accept"}; }, "10.0.0.1"},
      {"IPv6 resolver", [](GuardPlan& p) { p.dns6 = {"fd00::1; flush ruleset"}; }, "fd00::1"},
      {"uplink", [](GuardPlan& p) { p.device = "ppp*"; p.uplink = "ppp0\" accept"; }, "ppp0"},
      {"local network", [](GuardPlan& p) { p.lan4 = {"192.168.1.0/24 } accept"}; }, "192.168.1.0"},
      {"local network's host bits", [](GuardPlan& p) { p.lan4 = {"192.168.1.5/24"}; }, "192.168.1.5"},
      {"IPv6 local network", [](GuardPlan& p) { p.lan6 = {"fd00::/64 } accept"}; }, "fd00::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh baseline for every case, so one spoiled field never carries into the next case.
    GuardPlan plan = OpenVpnPlan();
    c.spoil(plan);
    const std::string script = GuardScript(plan);
    // Even the valid-looking start of a spoiled value must be absent. The device case looks for
    // plain marevo0, so the whole rule naming it is dropped rather than the tail trimmed off. The
    // uplink case first sets the device to the pattern ppp* before spoiling the uplink.
    EXPECT_EQ(script.find(c.absent), std::string::npos) << script;
    // Leaving rules out must never take away the default drop policy.
    EXPECT_NE(script.find("policy drop"), std::string::npos);
  }
}

TEST(GuardRules, TheLocalNetworksAreThePrivateOnesOfTheLinks) {
  const std::vector<platform::LinkAddress> addresses = {
      {"eth0", "192.168.1.0/24"}, {"eth0", "198.18.0.0/24"},  {"wlan0", "10.1.0.0/16"},
      {"wlan0", "172.31.0.0/16"}, {"eth1", "172.32.0.0/16"},  {"eth0", "169.254.0.0/16"},
      {"eth0", "fd00:1::/64"},    {"eth0", "2001:db8::/64"},  {"marevo0", "10.213.1.0/24"},
      {"marevo0", "fd00:213::/64"}, {"ppp1", "10.64.0.0/24"}, {"eth0", "192.168.1.0/24"},
  };
  EXPECT_EQ(LanNetworks(addresses, "marevo0"),
            (LocalNetworks{{"192.168.1.0/24", "10.1.0.0/16", "172.31.0.0/16", "169.254.0.0/16", "10.64.0.0/24"},
                           {"fd00:1::/64"}}));
  EXPECT_EQ(LanNetworks(addresses, "ppp*").v4,
            (std::vector<std::string>{"192.168.1.0/24", "10.1.0.0/16", "172.31.0.0/16", "169.254.0.0/16",
                                      "10.213.1.0/24"}));
}

// The wait starts at the interval and doubles with each failed try, capped at 60 seconds. For
// interval 5 that is 5, 10, 20, 40, then 80 capped to 60. An interval already above the cap is
// used unchanged at every try.
TEST(Reconnect, WaitsGrowToAMinute) {
  using std::chrono::seconds;
  const struct Case {
    int interval;
    std::vector<int> waits;  // for 0, 1, 2 ... failed tries
  } cases[] = {
      {5, {5, 10, 20, 40, 60, 60}},
      {1, {1, 2, 4, 8, 16, 32, 60}},
      {45, {45, 60, 60}},
      {120, {120, 120}},  // an interval longer than the cap is kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    for (std::size_t i = 0; i < c.waits.size(); ++i)
      EXPECT_EQ(RetryDelay(seconds(c.interval), static_cast<int>(i)), seconds(c.waits[i])) << i;
  }
}

// The lowest-metric default route that is not on the tunnel device wins. With the pattern ppp*,
// every ppp link is passed over except the one named in keep.
TEST(Reconnect, TheUplinkIsNotTheTunnelsOwnRoute) {
  using platform::DefaultRouteEntry;
  const DefaultRouteEntry eth{"198.18.0.1", "eth0", 100}, wifi{"192.168.1.1", "wlan0", 600},
      tap{"10.213.1.1", "marevo0", 0}, pppoe{"", "ppp0", 50}, dialup{"", "ppp1", 0};
  const struct Case {
    const char* what;
    std::vector<DefaultRouteEntry> routes;
    const char* device;
    const char* keep;
    std::optional<DefaultRouteEntry> uplink;
  } cases[] = {
      {"least metric", {wifi, eth}, "marevo0", "", eth},
      {"the tunnel's own default is passed over", {tap, wifi}, "marevo0", "", wifi},
      {"none", {tap}, "marevo0", "", std::nullopt},
      {"a dial-up link is passed over", {dialup, pppoe}, "ppp*", "ppp0", pppoe},
      {"but not the PPPoE link it started over", {pppoe}, "ppp*", "ppp0", pppoe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PickUplink(c.routes, c.device, c.keep), c.uplink);
  }
  // UplinkMoved is true when a route appears or its gateway or device changes. A change of metric
  // alone does not count, and neither does losing the route.
  EXPECT_TRUE(UplinkMoved(std::nullopt, eth));
  EXPECT_TRUE(UplinkMoved(eth, wifi));
  EXPECT_TRUE(UplinkMoved(eth, DefaultRouteEntry{"198.18.0.254", "eth0", 100}));
  EXPECT_FALSE(UplinkMoved(eth, DefaultRouteEntry{"198.18.0.1", "eth0", 20}));
  EXPECT_FALSE(UplinkMoved(eth, std::nullopt));
}

}  // namespace
}  // namespace mv::service
