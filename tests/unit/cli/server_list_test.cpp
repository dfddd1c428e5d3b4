// The servers of a log-in answer as the command line reads, finds, ranks
// and shows them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/server_list.h"

namespace mv::cli {
namespace {

// Builds one server record as "key,value" pairs joined by "|". Every field after the address has a
// default, so a case overrides only what it tests.
std::string Entry(const std::string& region, const std::string& name, const std::string& address,
                  const std::string& description = "d", const std::string& availability = "1",
                  const std::string& load = "50", const std::string& capacity = "100", const std::string& udp = "1194",
                  const std::string& tcp = "443") {
  return "region," + region + "|name," + name + "|address," + address + "|description," + description +
         "|availability," + availability + "|load," + load + "|capacity," + capacity + "|udp_port," + udp +
         "|tcp_port," + tcp;
}

// An accepted answer: eight characters, the user record up to the first
// "_", then the servers.
std::string Answer(const std::string& accountType, const std::vector<std::string>& entries) {
  // Entries are joined with ";" after the user record. An empty string in the list therefore
  // leaves an empty trailing entry.
  std::string answer = "yes|0000username,demo|srvtype," + accountType + "_";
  for (std::size_t i = 0; i < entries.size(); ++i) answer += (i ? ";" : "") + entries[i];
  return answer;
}

// Reads an answer that must parse. On failure the test records it and returns an empty Account so
// the rest can run.
Account Read(const std::string& answer) {
  auto account = ReadAccount(answer);
  EXPECT_TRUE(account);
  return account.value_or(Account{});
}

// Returns the key itself as the translation, so expected tables show language keys instead of
// texts.
std::string Identity(std::string_view key) { return std::string(key); }

TEST(CliServerList, TheAnswerReadAsTheWindowReadsIt) {
  EXPECT_FALSE(ReadAccount("no|用户名或密码错误"));
  // Two entries are dropped: the nameless 日本 entry and the trailing empty one. The unavailable
  // Mars entry is kept. 香港 01's load of 50 on capacity 200 becomes 25 percent, while Mars's 150 on
  // 100 stays 150. An empty description reads "unknown".
  const Account a = Read(Answer("free", {Entry("香港", "香港 01", "198.18.0.1", "", "1", "50", "200"),
                                         Entry("日本", "", "198.18.0.3"),  // no name: dropped
                                         Entry("Mars", "m1", "198.18.0.9", "d", "-1", "150", "100"), ""}));
  EXPECT_EQ(a.accountType, "free");
  ASSERT_EQ(a.servers.size(), 2u);
  EXPECT_EQ(a.servers[0].record.name, "香港 01");
  EXPECT_EQ(a.servers[0].regionName, "香港");
  EXPECT_EQ(a.servers[0].record.regionCode, 0);
  EXPECT_EQ(a.servers[0].record.description, "unknown");
  EXPECT_EQ(a.servers[0].record.loadPercent, 25);
  EXPECT_FALSE(a.servers[0].latencyMs);
  EXPECT_EQ(a.servers[1].regionName, "Mars");
  EXPECT_EQ(a.servers[1].record.regionCode, 7);
  EXPECT_EQ(a.servers[1].record.loadPercent, 150);
  EXPECT_EQ(AllowedTypes("free"), (std::vector<int>{1, 3}));
  EXPECT_EQ(AllowedTypes("vipTraffic"), (std::vector<int>{1, 3, 4, 5}));
  EXPECT_FALSE(TypeAllowed("free", 4));
  // An empty account type is expected to accept type 5, which the free list does not hold.
  EXPECT_TRUE(TypeAllowed("", 5));
}

TEST(CliServerList, AServerByNameThenByAddress) {
  const Account a = Read(Answer("vip", {Entry("美国", "us1", "198.18.0.5"), Entry("美国", "US1", "198.18.0.6"),
                                        Entry("日本", "198.18.0.5", "198.18.0.7"), Entry("日本", "jp", "198.18.0.8"),
                                        Entry("日本", "jp", "198.18.0.9")}));
  const struct Case {
    const char* what;
    std::optional<std::size_t> index;
  } cases[] = {
      {"us1", 0},         {"US1", 1},  // the exact name before one of another case
      {"Us1", 0},                      // else the first without regard to case
      {"198.18.0.5", 2},               // a name that looks like an address is a name first
      {"198.18.0.6", 1},  {"jp", 3},   // the first of two of one name
      {"198.18.0.99", std::nullopt},   {"", std::nullopt},  {"u", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FindServer(a.servers, c.what), c.index) << c.what;
}

TEST(CliServerList, TheBestIsTheQuickestThatCanTakeTheConnection) {
  Account a = Read(Answer("vip", {Entry("香港", "unused", "198.18.0.1", "d", "-1"),
                                  Entry("香港", "silent", "198.18.0.2"),
                                  Entry("香港", "no-udp", "198.18.0.3", "d", "1", "1", "1", ""),
                                  Entry("香港", "slow", "198.18.0.4"), Entry("香港", "bad-address", "198.18.0"),
                                  Entry("香港", "quick", "198.18.0.6"), Entry("香港", "quick-too", "198.18.0.7")}));
  // Latencies follow server order. "unused" is unavailable despite its 5 ms, "silent" timed out
  // (-1), and "bad-address" has 1 ms but no valid address. For UDP (4), "no-udp" lacks a port,
  // which leaves slow 90, quick 30 and quick-too 30, so index 5 wins. For PPTP (1), no-udp's 10 ms
  // wins at index 2.
  const std::optional<int> latencies[] = {5, -1, 10, 90, 1, 30, 30};
  for (std::size_t i = 0; i < a.servers.size(); ++i) a.servers[i].latencyMs = latencies[i];
  EXPECT_EQ(BestServer(a.servers, 4), 5u);  // no UDP port on "no-udp", the address of "bad-address" is none
  EXPECT_EQ(BestServer(a.servers, 1), 2u);  // PPTP needs no port
  // With no-udp unmeasured it is passed over. quick and quick-too then tie at 30 ms, and the lower
  // index, 5, wins.
  a.servers[2].latencyMs.reset();
  EXPECT_EQ(BestServer(a.servers, 1), 5u);  // the first of equals, among the measured
  for (auto& s : a.servers) s.latencyMs = -1;
  EXPECT_EQ(BestServer(a.servers, 1), std::nullopt);
}

TEST(CliServerList, TheRoutingChoicesOfTheWindowPerRegion) {
  const struct Case {
    int region;
    std::vector<int> modes;
    int preferred;
  } cases[] = {
      {0, {0, 1}, 1},    {3, {0, 1}, 1},     // 香港, 美国: all or split
      {1, {0, 1, 2}, 1}, {4, {0, 1, 2}, 1},  // 日本, 台湾: and the region's own
      {5, {0}, 0},       {7, {0}, 0},        // any other: all traffic only
  };
  // RoutesFor gives the modes a region may use and the one to preselect. Split (1) is preferred
  // wherever it is offered.
  for (const auto& c : cases) {
    const RouteOffer offer = RoutesFor(c.region);
    EXPECT_EQ(offer.modes, c.modes) << c.region;
    EXPECT_EQ(offer.preferred, c.preferred) << c.region;
  }
}

TEST(CliServerList, JsonForScripts) {
  // The second entry tests the fallbacks. Availability "-1" gives available false while keeping
  // the raw string, and an empty load gives 0. An empty UDP port or a TCP port of 0 gives null.
  Account a = Read(Answer("free", {Entry("香港", "香港 \"01\"", "198.18.0.1", "a\\b", "1", "37", "100", "1194", "443"),
                                   Entry("x", "bad\xFF", "198.18.0.2", "d", "-1", "", "", "", "0")}));
  a.servers[0].latencyMs = 25;
  const auto list = nlohmann::json::parse(ServersJson(a));
  ASSERT_EQ(list.size(), 2u);
  const auto& first = list[0];
  EXPECT_EQ(first["name"], "香港 \"01\"");
  EXPECT_EQ(first["description"], "a\\b");
  EXPECT_EQ(first["region"], "香港");
  EXPECT_EQ(first["region_code"], 0);
  EXPECT_EQ(first["address"], "198.18.0.1");
  EXPECT_EQ(first["load"], 37);
  EXPECT_EQ(first["available"], true);
  EXPECT_EQ(first["udp_port"], 1194);
  EXPECT_EQ(first["tcp_port"], 443);
  EXPECT_EQ(first["latency_ms"], 25);
  // A free account's types are 1 and 3, as AllowedTypes("free") returns, written by name.
  EXPECT_EQ(first["types"], nlohmann::json({"pptp", "l2tp"}));
  const auto& second = list[1];
  EXPECT_EQ(second["name"], "bad\xEF\xBF\xBD") << "a byte that is no UTF-8 becomes U+FFFD";
  EXPECT_EQ(second["available"], false);
  EXPECT_EQ(second["availability"], "-1");
  EXPECT_EQ(second["load"], 0);
  EXPECT_TRUE(second["udp_port"].is_null());
  EXPECT_TRUE(second["tcp_port"].is_null());
  EXPECT_TRUE(second["latency_ms"].is_null());
}

TEST(CliServerList, ATableForPeople) {
  Account a = Read(Answer("vip", {Entry("香港", "香港 01", "198.18.0.1", "Hong Kong", "1", "37"),
                                  Entry("台湾", "tw1", "198.18.0.6", "Taipei", "-1", "0")}));
  // Columns are padded to the widest cell plus two blanks, with each Chinese character counted as
  // two columns. "香港 01" is 7 columns wide, so it gets 11 blanks to reach the 18 of
  // "str_list_title_0  ". The unavailable server gets an extra cell holding the out-of-service
  // key.
  EXPECT_EQ(ServersTable(a, Identity, false),
            "str_list_title_0  str_list_title_1  str_cli_col_region  str_cli_col_address  str_list_title_3\n"
            "香港 01           Hong Kong         香港                198.18.0.1           37 %\n"
            "tw1               Taipei            台湾                198.18.0.6           0 %               "
            "str_cli_out_of_service\n");
  a.servers[0].latencyMs = 25;
  a.servers[1].latencyMs = -1;
  const std::string measured = ServersTable(a, Identity, false);
  // A latency column appears once any latency is measured, with a timeout key for -1. Colour codes
  // are added only when the last argument is true.
  EXPECT_NE(measured.find("str_list_title_2"), std::string::npos) << measured;
  EXPECT_NE(measured.find("25ms"), std::string::npos) << measured;
  EXPECT_NE(measured.find("str_ping_timeout"), std::string::npos) << measured;
  EXPECT_EQ(measured.find('\x1b'), std::string::npos);
  EXPECT_NE(ServersTable(a, Identity, true).find("\x1b[32m25ms\x1b[0m"), std::string::npos);
  // Names come one per line, each ending in a line feed.
  EXPECT_EQ(ServerNames(a), "香港 01\ntw1\n");
}

}  // namespace
}  // namespace mv::cli
