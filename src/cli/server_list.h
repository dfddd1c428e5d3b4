#pragma once
// The servers of the last log-in as the command line shows and picks them:
// read from the accepted log-in answer by the same rules as the window's
// list, found by name or address, ranked by latency, shown as a table or
// as JSON. Pure.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "servers/server_record.h"
#include "tunnel/tunnel_text.h"

namespace mv::cli {

struct ServerRow {
  servers::ServerRecord record;
  std::string regionName;        // as sent (the record keeps its code only)
  std::optional<int> latencyMs;  // -1 when nothing answered; nullopt until measured
};

struct Account {
  std::string userRecord;
  std::string accountType;  // "srvtype,"; "" when the record has none
  std::vector<ServerRow> servers;
};

// nullopt unless the answer is an accepted log-in answer.
[[nodiscard]] std::optional<Account> ReadAccount(std::string_view loginAnswer);

// The connection types the account may use, in the window's order: all
// four, or PPTP and L2TP for a "free" account.
std::vector<int> AllowedTypes(std::string_view accountType);
bool TypeAllowed(std::string_view accountType, int type);

// The server named `what` (exactly, else without regard to the case of
// Latin letters), else the first whose address is `what`.
std::optional<std::size_t> FindServer(const std::vector<ServerRow>& servers, std::string_view what);

// In use (availability not -1) and with values a connect of `type` can use.
bool Usable(const ServerRow& server, int type);

// The usable server of the lowest measured latency (the first of equals).
std::optional<std::size_t> BestServer(const std::vector<ServerRow>& servers, int type);

// The routing choices the window offers for a server of the region, and
// the one it preselects: 0 all traffic, 1 split before connecting, 2 the
// server's region after connecting.
struct RouteOffer {
  std::vector<int> modes;
  int preferred = 0;
};
RouteOffer RoutesFor(int regionCode);

// A JSON array with one object per server: name, description, region,
// region_code, address, load, available, availability, udp_port, tcp_port,
// latency_ms (null until measured, -1 nothing answered), types.
std::string ServersJson(const Account& account);

// An aligned table for people; the latency column only once measured.
std::string ServersTable(const Account& account, const tunnel::Translator& translate, bool colours);

// One name a line.
std::string ServerNames(const Account& account);

}  // namespace mv::cli
