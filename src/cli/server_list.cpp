/*
 * Turns an accepted log-in answer into an Account of ServerRows and answers the command line's
 * questions about that list. FindServer and BestServer return indexes into Account::servers, so an
 * index stays valid only while that vector is unchanged. Usable joins the -1 availability test
 * with the tunnel's check of address and port, and BestServer ranks only the rows that pass it.
 * The three renderers keep the order in which the entries were read.
 */
#include "cli/server_list.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/settings.h"
#include "cli/arguments.h"
#include "cli/text_layout.h"
#include "net/account.h"
#include "servers/latency.h"
#include "tunnel/routes.h"
#include "tunnel/server_values.h"
#include "tunnel/tunnel_types.h"

namespace mv::cli {
namespace {

// Only A to Z fold, so each byte of a multibyte UTF-8 character must match exactly: "Ä" and "ä"
// differ.
bool SameIgnoringLatinCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool OutOfService(const ServerRow& s) { return settings::ParseDecimal(s.record.availability) == -1; }

// A port that the tunnel check rejects becomes null, so udp_port and tcp_port are either an
// integer or null.
nlohmann::ordered_json PortValue(const std::string& port) {
  if (!tunnel::IsValidServerPort(port)) return nullptr;
  return std::stoi(port);
}

}  // namespace

// Entries that MakeServerRecord rejects are dropped, so servers may be shorter than serverEntries;
// every row starts unmeasured.
std::optional<Account> ReadAccount(std::string_view loginAnswer) {
  const auto answer = net::ReadAcceptedLoginAnswer(loginAnswer, true);
  if (!answer) return std::nullopt;
  Account account;
  account.userRecord = answer->userRecord;
  // A missing field gives "", which AllowedTypes treats like any account that is not "free".
  account.accountType = net::FindUserField(answer->userRecord, "srvtype,").value_or("");
  for (const std::string& entry : answer->serverEntries) {
    auto record = servers::MakeServerRecord(entry);
    if (!record) continue;
    account.servers.push_back({std::move(*record), servers::SplitServerEntry(entry)[0], std::nullopt});
  }
  return account;
}

// The match is exact and case-sensitive: "Free" or "" get all four types.
std::vector<int> AllowedTypes(std::string_view accountType) {
  if (accountType == "free") return {tunnel::kTypePptp, tunnel::kTypeL2tp};
  return {tunnel::kTypePptp, tunnel::kTypeL2tp, tunnel::kTypeOpenVpnUdp, tunnel::kTypeOpenVpnTcp};
}

bool TypeAllowed(std::string_view accountType, int type) {
  const auto allowed = AllowedTypes(accountType);
  return std::find(allowed.begin(), allowed.end(), type) != allowed.end();
}

// Three passes, each taking the first hit: exact name, then name ignoring Latin case, then exact
// address. An exact name later in the list beats a case-folded one earlier in it. An empty query
// never matches, not even a record with an empty name.
std::optional<std::size_t> FindServer(const std::vector<ServerRow>& servers, std::string_view what) {
  if (what.empty()) return std::nullopt;
  for (std::size_t i = 0; i < servers.size(); ++i)
    if (servers[i].record.name == what) return i;
  for (std::size_t i = 0; i < servers.size(); ++i)
    if (SameIgnoringLatinCase(servers[i].record.name, what)) return i;
  for (std::size_t i = 0; i < servers.size(); ++i)
    if (servers[i].record.address == what) return i;
  return std::nullopt;
}

// Only the OpenVPN types check a port, UDP or TCP as the type says; every other type passes an
// empty one.
bool Usable(const ServerRow& server, int type) {
  const std::string& port = type == tunnel::kTypeOpenVpnUdp   ? server.record.udpPort
                            : type == tunnel::kTypeOpenVpnTcp ? server.record.tcpPort
                                                              : std::string();
  return !OutOfService(server) && tunnel::CheckServerValues(type, server.record.address, port);
}

// Skips rows that are unmeasured, at -1 or not usable; the strict < keeps the first of equals, so
// latencies 40, 30, 30 give index 1.
std::optional<std::size_t> BestServer(const std::vector<ServerRow>& servers, int type) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const auto& s = servers[i];
    if (!s.latencyMs || *s.latencyMs < 0 || !Usable(s, type)) continue;
    if (!best || *s.latencyMs < *servers[*best].latencyMs) best = i;
  }
  return best;
}

RouteOffer RoutesFor(int regionCode) {
  // The window's list for a server: its items stand for the modes 0, 1, 2 in order.
  const auto choices = tunnel::RouteChoicesFor(regionCode, [](std::string_view key) { return std::string(key); });
  RouteOffer offer;
  // At most three modes whatever the item count: two items give {0, 1}, five give {0, 1, 2}.
  for (std::size_t i = 0; i < choices.items.size() && i <= 2; ++i) offer.modes.push_back(static_cast<int>(i));
  offer.preferred = choices.selected;
  return offer;
}

std::string ServersJson(const Account& account) {
  auto types = nlohmann::ordered_json::array();
  // The types depend on the account, not the server, so every server object carries the same
  // array.
  for (const int type : AllowedTypes(account.accountType)) types.push_back(TypeWord(type));
  auto list = nlohmann::ordered_json::array();
  for (const auto& s : account.servers) {
    nlohmann::ordered_json o;
    o["name"] = s.record.name;
    o["description"] = s.record.description;
    o["region"] = s.regionName;
    o["region_code"] = s.record.regionCode;
    o["address"] = s.record.address;
    o["load"] = s.record.loadPercent;
    o["available"] = !OutOfService(s);
    o["availability"] = s.record.availability;
    o["udp_port"] = PortValue(s.record.udpPort);
    o["tcp_port"] = PortValue(s.record.tcpPort);
    o["latency_ms"] = s.latencyMs ? nlohmann::ordered_json(*s.latencyMs) : nlohmann::ordered_json(nullptr);
    o["types"] = types;
    list.push_back(std::move(o));
  }
  // Whatever the back end sent, the output is valid UTF-8.
  return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string ServersTable(const Account& account, const tunnel::Translator& translate, bool colours) {
  const bool measured = std::any_of(account.servers.begin(), account.servers.end(),
                                    [](const ServerRow& s) { return s.latencyMs.has_value(); });
  std::vector<std::vector<Cell>> rows;
  std::vector<Cell> head = {{translate("str_list_title_0")}, {translate("str_list_title_1")},
                            {translate("str_cli_col_region")}, {translate("str_cli_col_address")},
                            {translate("str_list_title_3")}};
  if (measured) head.push_back({translate("str_list_title_2")});
  rows.push_back(std::move(head));
  const std::string timeout = translate("str_ping_timeout");
  for (const auto& s : account.servers) {
    const bool unused = OutOfService(s);
    // An out-of-service row gets one cell more than the head; RenderTable sizes its columns by the
    // longest row, so the note takes a column of its own.
    std::vector<Cell> row = {{s.record.name, unused ? Colour::kDim : Colour::kNone},
                             {s.record.description},
                             {s.regionName},
                             {s.record.address},
                             {s.record.load, LoadColour(s.record.loadPercent)}};
    if (measured) {
      // A -1 latency still gets a cell, with the time-out word passed to LatencyText and red from
      // LatencyColour.
      row.push_back(s.latencyMs ? Cell{servers::LatencyText(*s.latencyMs, timeout), LatencyColour(*s.latencyMs)}
                                : Cell{});
    }
    if (unused) row.push_back({translate("str_cli_out_of_service"), Colour::kDim});
    rows.push_back(std::move(row));
  }
  return RenderTable(rows, colours);
}

std::string ServerNames(const Account& account) {
  std::string out;
  for (const auto& s : account.servers) out += s.record.name + "\n";
  return out;
}

}  // namespace mv::cli
