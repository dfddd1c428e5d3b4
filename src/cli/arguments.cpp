/*
 * Turns the argument vector of the command-line client into either an Invocation or a UsageError.
 * The first word picks the command. Each later word is either an operand or an option from the
 * list OptionsOf gives for that command. The command's operand rules and the clashes between
 * options are checked only after every word has been read. Small word tables map the type and
 * route words to their numbers in both directions by linear search.
 */
#include "cli/arguments.h"

#include <array>
#include <utility>

namespace mv::cli {
namespace {

// A number with no word here gives an empty name from TypeWord, and an unknown word gives nullopt.
constexpr std::pair<std::string_view, int> kTypes[] = {{"pptp", 1}, {"l2tp", 3}, {"udp", 4}, {"tcp", 5}};
constexpr std::pair<std::string_view, int> kRoutes[] = {{"all", 0}, {"split", 1}, {"region", 2}};

constexpr std::pair<std::string_view, Command> kCommands[] = {
    {"help", Command::kHelp},       {"version", Command::kVersion},       {"login", Command::kLogin},
    {"logout", Command::kLogout},   {"servers", Command::kServers},       {"connect", Command::kConnect},
    {"disconnect", Command::kDisconnect}, {"status", Command::kStatus}, {"update-check", Command::kUpdateCheck},
};

// Linear search; the first matching word wins.
template <std::size_t N>
std::optional<int> Lookup(const std::pair<std::string_view, int> (&table)[N], std::string_view word) {
  for (const auto& [w, value] : table)
    if (w == word) return value;
  return std::nullopt;
}

template <std::size_t N>
std::string Name(const std::pair<std::string_view, int> (&table)[N], int value) {
  // The reverse search: the first word with that value, or "" when none has it.
  for (const auto& [w, v] : table)
    if (v == value) return std::string(w);
  return {};
}

// The options each command takes, and whether each takes a value.
struct Option {
  std::string_view name;
  bool takesValue;
};

// Commands not listed here take no options, so any option given to them is reported as unknown.
std::vector<Option> OptionsOf(Command command) {
  switch (command) {
    case Command::kLogin:
      return {{"--user", true}, {"--remember", false}};
    case Command::kServers:
      return {{"--ping", false}, {"--json", false}, {"--names", false}};
    case Command::kConnect:
      return {{"--type", true}, {"--route", true}, {"--best", false}, {"--wait", false}};
    case Command::kStatus:
      return {{"--json", false}, {"--watch", false}};
    default:
      return {};
  }
}

}  // namespace

std::optional<int> TypeFromWord(std::string_view word) { return Lookup(kTypes, word); }
std::string TypeWord(int type) { return Name(kTypes, type); }
std::optional<int> RouteFromWord(std::string_view word) { return Lookup(kRoutes, word); }
std::string RouteWord(int route) { return Name(kRoutes, route); }

std::variant<Invocation, UsageError> ParseArguments(const std::vector<std::string>& args) {
  Invocation inv;
  // An empty argument list is an error, not help.
  if (args.empty()) return UsageError{"str_cli_err_no_command", ""};
  const std::string& first = args[0];
  // "--help", "-h" and "--version" work as commands only in first place; "--help" after a command
  // is handled in the loop below.
  if (first == "--help" || first == "-h") {
    inv.command = Command::kHelp;
  } else if (first == "--version") {
    inv.command = Command::kVersion;
  } else {
    bool known = false;
    // The loop runs on after a match, but the command words are distinct, so at most one can
    // match.
    for (const auto& [word, command] : kCommands) {
      if (word == first) {
        inv.command = command;
        known = true;
      }
    }
    if (!known) return UsageError{"str_cli_err_unknown_command", first};
  }

  const std::vector<Option> options = OptionsOf(inv.command);
  std::vector<std::string> operands;
  bool optionsEnded = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or an empty word is an operand, and after "--" every word is. Example: "connect
    // -- -x" makes "-x" the server.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // Help anywhere after the command discards everything parsed so far and returns the default
    // Invocation, whose command is kHelp, before any later check. Words are handled in order, so
    // an error in an earlier word still wins: "connect --help --type bad" gives help, but "connect
    // --type bad --help" gives the bad-type error.
    if (arg == "--help" || arg == "-h") {
      inv = Invocation{};
      return inv;
    }
    // The split is at the first '=': "--type=udp" gives name "--type" and value "udp", and
    // "--user=a=b" gives value "a=b".
    const auto eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    // A password is refused for every command before the option lookup, so it is reported as its
    // own error rather than as an unknown option.
    if (name == "--password" || name == "-p")
      return UsageError{"str_cli_err_password_argument", name};
    const Option* option = nullptr;
    for (const auto& o : options)
      if (o.name == name) option = &o;
    if (!option) return UsageError{"str_cli_err_unknown_option", name};
    std::optional<std::string> value;
    if (eq != std::string::npos) {
      if (!option->takesValue) return UsageError{"str_cli_err_no_value_taken", name};
      value = arg.substr(eq + 1);
    } else if (option->takesValue) {
      // The next word is taken as the value even when it starts with "-": "login --user
      // --remember" makes the user "--remember".
      if (i + 1 >= args.size()) return UsageError{"str_cli_err_missing_value", name};
      value = args[++i];
    }

    if (name == "--user") {
      // value is always set here because --user takes a value. A repeated option simply overwrites
      // the earlier one.
      inv.user = *value;
    } else if (name == "--remember") {
      inv.remember = true;
    } else if (name == "--ping") {
      inv.ping = true;
    } else if (name == "--json") {
      inv.json = true;
    } else if (name == "--names") {
      inv.names = true;
    } else if (name == "--type") {
      inv.type = TypeFromWord(*value);
      if (!inv.type) return UsageError{"str_cli_err_bad_type", *value};
    } else if (name == "--route") {
      inv.route = RouteFromWord(*value);
      if (!inv.route) return UsageError{"str_cli_err_bad_route", *value};
    } else if (name == "--best") {
      inv.best = true;
    } else if (name == "--wait") {
      inv.wait = true;
    } else if (name == "--watch") {
      inv.watch = true;
    }
  }

  // Connect takes at most one operand, and it must be either a server or --best, not both.
  if (inv.command == Command::kConnect) {
    if (operands.size() > 1) return UsageError{"str_cli_err_extra_argument", operands[1]};
    if (inv.best && !operands.empty()) return UsageError{"str_cli_err_server_and_best", operands[0]};
    // An explicitly empty server word counts as no server.
    if (!inv.best && (operands.empty() || operands[0].empty())) return UsageError{"str_cli_err_no_server", ""};
    if (!operands.empty()) inv.server = operands[0];
  } else if (!operands.empty()) {
    return UsageError{"str_cli_err_extra_argument", operands[0]};
  }
  if (inv.names && inv.json) return UsageError{"str_cli_err_names_and_json", ""};
  // "--user=" yields an empty name, which is refused here.
  if (inv.user && inv.user->empty()) return UsageError{"msg_username_null", ""};
  return inv;
}

}  // namespace mv::cli
