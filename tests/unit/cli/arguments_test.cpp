// The command line read into what is to be done, and every way it can be
// wrong.
#include <gtest/gtest.h>

#include "cli/arguments.h"

namespace mv::cli {
namespace {

// Builds the expected Invocation from the command and an optional callback. Fields the callback
// does not set keep their defaults. The cases compare whole Invocations with ==, so the parser
// must leave every option that was not given at exactly those defaults.
Invocation Make(Command command, std::function<void(Invocation&)> set = {}) {
  Invocation inv;
  inv.command = command;
  if (set) set(inv);
  return inv;
}

// Each case lists the words after the program name. Help wins over any command, as in "status
// --help". The "--user demo" and "--user=de mo" spellings both give a single value.
TEST(CliArguments, WhatACommandLineAsksFor) {
  const struct Case {
    std::vector<std::string> args;
    Invocation expected;
  } cases[] = {
      {{"--help"}, Make(Command::kHelp)},
      {{"help"}, Make(Command::kHelp)},
      {{"status", "--help"}, Make(Command::kHelp)},
      {{"--version"}, Make(Command::kVersion)},
      {{"login"}, Make(Command::kLogin)},
      {{"login", "--user", "demo", "--remember"},
       Make(Command::kLogin, [](Invocation& i) { i.user = "demo"; i.remember = true; })},
      {{"login", "--remember", "--user=de mo"},
       Make(Command::kLogin, [](Invocation& i) { i.user = "de mo"; i.remember = true; })},
      {{"servers", "--json", "--ping"}, Make(Command::kServers, [](Invocation& i) { i.json = i.ping = true; })},
      {{"servers", "--names"}, Make(Command::kServers, [](Invocation& i) { i.names = true; })},
      // A name with blanks is one word; options stand anywhere after the command.
      {{"connect", "--wait", "香港 01", "--type", "udp", "--route=split"},
       Make(Command::kConnect, [](Invocation& i) {
         i.server = "香港 01";
         i.wait = true;
         // The test expects "--type udp" to become 4 and "--route=split" to become 1. The pptp,
         // l2tp and tcp cases below give 1, 3 and 5, and "region" gives 2.
         i.type = 4;
         i.route = 1;
       })},
      {{"connect", "198.18.0.1", "--type=pptp", "--route", "region"},
       Make(Command::kConnect, [](Invocation& i) {
         i.server = "198.18.0.1";
         i.type = 1;
         i.route = 2;
       })},
      {{"connect", "--best", "--type", "tcp"}, Make(Command::kConnect, [](Invocation& i) { i.best = true; i.type = 5; })},
      {{"connect", "--type", "l2tp", "--", "-odd-name"},
       Make(Command::kConnect, [](Invocation& i) { i.server = "-odd-name"; i.type = 3; })},
      {{"disconnect"}, Make(Command::kDisconnect)},
      {{"status", "--watch", "--json"}, Make(Command::kStatus, [](Invocation& i) { i.watch = i.json = true; })},
      {{"update-check"}, Make(Command::kUpdateCheck)},
  };
  // The joined words, each followed by a blank, label any failure. When a parse fails here, the
  // message shows the UsageError key it gave instead.
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const auto parsed = ParseArguments(c.args);
    ASSERT_TRUE(std::holds_alternative<Invocation>(parsed)) << std::get<UsageError>(parsed).key;
    EXPECT_EQ(std::get<Invocation>(parsed), c.expected);
  }
}

// A UsageError pairs a language key with a detail: the word or option at fault, or empty. A
// password on the command line is refused in every spelling, and the detail names only the option,
// never its value. "--user=" with nothing after it gets its own key rather than the missing-value
// one.
TEST(CliArguments, MistakesAreNamed) {
  const struct Case {
    std::vector<std::string> args;
    UsageError expected;
  } cases[] = {
      {{}, {"str_cli_err_no_command", ""}},
      {{"conect", "x"}, {"str_cli_err_unknown_command", "conect"}},
      {{"login", "--password", "secret"}, {"str_cli_err_password_argument", "--password"}},
      {{"login", "--password=secret"}, {"str_cli_err_password_argument", "--password"}},
      {{"login", "-p", "secret"}, {"str_cli_err_password_argument", "-p"}},
      {{"login", "--user"}, {"str_cli_err_missing_value", "--user"}},
      {{"login", "--user="}, {"msg_username_null", ""}},
      {{"login", "--remember=yes"}, {"str_cli_err_no_value_taken", "--remember"}},
      {{"login", "demo"}, {"str_cli_err_extra_argument", "demo"}},
      {{"servers", "--wait"}, {"str_cli_err_unknown_option", "--wait"}},  // another command's option
      {{"servers", "--json", "--names"}, {"str_cli_err_names_and_json", ""}},
      {{"connect"}, {"str_cli_err_no_server", ""}},
      {{"connect", ""}, {"str_cli_err_no_server", ""}},
      {{"connect", "a", "b"}, {"str_cli_err_extra_argument", "b"}},
      {{"connect", "a", "--best"}, {"str_cli_err_server_and_best", "a"}},
      {{"connect", "a", "--type", "openvpn"}, {"str_cli_err_bad_type", "openvpn"}},
      {{"connect", "a", "--type", "UDP"}, {"str_cli_err_bad_type", "UDP"}},
      {{"connect", "a", "--route", "none"}, {"str_cli_err_bad_route", "none"}},
      {{"status", "now"}, {"str_cli_err_extra_argument", "now"}},
  };
  // Each case must fail, and both the key and the detail must match, so the right error naming the
  // wrong word still fails.
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const auto parsed = ParseArguments(c.args);
    ASSERT_TRUE(std::holds_alternative<UsageError>(parsed));
    EXPECT_EQ(std::get<UsageError>(parsed), c.expected);
  }
}

}  // namespace
}  // namespace mv::cli
