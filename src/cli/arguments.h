#pragma once
// The command line of marevo-cli, read into what is to be done. Pure.
//
//   marevo-cli COMMAND [OPTIONS]
//   login [--user NAME] [--remember]
//   logout
//   servers [--ping] [--json | --names]
//   connect (NAME | ADDRESS | --best) [--type pptp|l2tp|udp|tcp]
//           [--route all|split|region] [--wait]
//   disconnect
//   status [--json] [--watch]
//   update-check
//   help, --help, -h; version, --version
//
// Options may stand anywhere after the command, as "--opt value" or
// "--opt=value"; "--" ends them (a server name that begins with "-").
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mv::cli {

enum class Command { kHelp, kVersion, kLogin, kLogout, kServers, kConnect, kDisconnect, kStatus, kUpdateCheck };

struct Invocation {
  Command command = Command::kHelp;
  // login
  std::optional<std::string> user;
  bool remember = false;
  // servers
  bool ping = false;
  bool names = false;
  // servers, status
  bool json = false;
  // connect
  std::string server;  // a name or an address
  bool best = false;
  std::optional<int> type;   // 1, 3, 4 or 5
  std::optional<int> route;  // 0, 1 or 2
  bool wait = false;
  // status
  bool watch = false;
  bool operator==(const Invocation&) const = default;
};

// What is wrong with a command line: a language key and the word it names.
struct UsageError {
  std::string key;
  std::string arg;
  bool operator==(const UsageError&) const = default;
};

[[nodiscard]] std::variant<Invocation, UsageError> ParseArguments(const std::vector<std::string>& args);

// The words of the connection types and routing choices on the command line.
std::optional<int> TypeFromWord(std::string_view word);  // pptp 1, l2tp 3, udp 4, tcp 5
std::string TypeWord(int type);                          // "" for others
std::optional<int> RouteFromWord(std::string_view word); // all 0, split 1, region 2
std::string RouteWord(int route);

}  // namespace mv::cli
