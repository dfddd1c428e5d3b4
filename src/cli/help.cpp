/*
 * Builds the text of the help: a usage line, the introduction, each command's synopsis as written
 * with its translated description indented below it, the notes on the password and the service,
 * then every exit code beside its translated line.
 */
#include "cli/help.h"

#include <cstdio>

#include "cli/exit_codes.h"

namespace mv::cli {
namespace {

// A command's synopsis, shown as it stands, paired with the language key of its description.
struct CommandLine {
  const char* synopsis;
  const char* key;
};

// The words of the command line are the program's own: not translated.
constexpr CommandLine kCommandLines[] = {
    {"login [--user NAME] [--remember]", "str_cli_help_login"},
    {"logout", "str_cli_help_logout"},
    {"servers [--ping] [--json | --names]", "str_cli_help_servers"},
    {"connect NAME|ADDRESS|--best [--type pptp|l2tp|udp|tcp] [--route all|split|region] [--wait]",
     "str_cli_help_connect"},
    {"disconnect", "str_cli_help_disconnect"},
    {"status [--json] [--watch]", "str_cli_help_status"},
    {"update-check", "str_cli_help_update_check"},
};

}  // namespace

std::string HelpText(const tunnel::Translator& translate) {
  std::string out = translate("str_cli_help_usage") + " marevo-cli COMMAND [OPTIONS]\n\n";
  out += translate("str_cli_help_intro") + "\n\n";
  out += translate("str_cli_help_commands") + "\n";
  for (const auto& line : kCommandLines) {
    out += "  ";
    out += line.synopsis;
    // The description goes on its own line, indented six spaces under a synopsis indented two.
    out += "\n      " + translate(line.key) + "\n";
  }
  out += "\n" + translate("str_cli_help_password") + "\n";
  out += translate("str_cli_help_service") + "\n\n";
  out += translate("str_cli_help_exit_codes") + "\n";
  for (const auto& line : kExitCodeLines) {
    char code[8];
    // %4d pads each code to four columns so the lines align: 0 becomes "   0" and 130 becomes "
    // 130". Eight bytes hold any of these codes with the terminator.
    std::snprintf(code, sizeof code, "%4d", line.code);
    out += code;
    out += "  " + translate(line.key) + "\n";
  }
  return out;
}

}  // namespace mv::cli
