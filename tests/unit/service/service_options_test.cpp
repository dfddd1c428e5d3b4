/*
 * These tests check the service's command-line parser. ParseOptions returns a variant holding
 * either the Options or the exact error text, and each case below names which one it expects.
 * Defaults apply for every option that is not given.
 */
#include <gtest/gtest.h>

#include "service/service_options.h"

namespace mv::service {
namespace {

// With no arguments the idle exit is 60 seconds, but giving --socket makes it 0 unless --idle-exit
// is also given. Seconds must be a plain number from 0 to 86400, so -1, 30s and 99999 all fail. An
// empty value counts as a missing one.
TEST(ServiceOptions, WhatTheCommandLineSays) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" : accepted
    std::string socket;
    int idleExit;
  } cases[] = {
      {{}, "", "", 60},  // from the service manager: leaves when idle
      {{"--socket", "/tmp/x.sock"}, "", "/tmp/x.sock", 0},
      {{"--socket", "/tmp/x.sock", "--idle-exit", "5"}, "", "/tmp/x.sock", 5},
      {{"--idle-exit", "0"}, "", "", 0},
      {{"--socket"}, "--socket needs a value", "", 0},
      {{"--socket", ""}, "--socket needs a value", "", 0},
      {{"--data-dir", "relative"}, "folders must be absolute: relative", "", 0},
      {{"--grace", "-1"}, "--grace takes seconds (0..86400)", "", 0},
      {{"--grace", "30s"}, "--grace takes seconds (0..86400)", "", 0},
      {{"--idle-exit", "99999"}, "--idle-exit takes seconds (0..86400)", "", 0},
      {{"--config", "x"}, "unknown argument: --config", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto parsed = ParseOptions(c.args);
    // The error cases stop here, because the Options fields of those rows are never looked at.
    if (!c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      EXPECT_EQ(std::get<std::string>(parsed), c.error);
      continue;
    }
    // If the parse failed unexpectedly, the message shows its error text.
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<std::string>(parsed);
    const auto& o = std::get<Options>(parsed);
    EXPECT_EQ(o.socketPath, c.socket);
    EXPECT_EQ(o.idleExit.count(), c.idleExit);
  }
}

// Flags can come in any order, and --restore takes no value, so the --state-dir after it is still
// read as a pair.
TEST(ServiceOptions, FoldersGroupAndGrace) {
  const auto parsed = ParseOptions({"--group", "vpn", "--data-dir", "/opt/d", "--state-dir", "/run/s", "--grace", "2"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  const auto& o = std::get<Options>(parsed);
  EXPECT_EQ(o.group, "vpn");
  EXPECT_EQ(o.dataDir, "/opt/d");
  EXPECT_EQ(o.stateDir, "/run/s");
  EXPECT_EQ(o.grace.count(), 2);
  const auto defaults = std::get<Options>(ParseOptions({}));
  EXPECT_EQ(defaults.group, "marevo");
  EXPECT_EQ(defaults.dataDir, "/usr/lib/marevo");
  EXPECT_EQ(defaults.stateDir, "/run/marevod");
  EXPECT_EQ(defaults.grace.count(), 30);
  EXPECT_FALSE(defaults.restore);
  const auto restore = ParseOptions({"--restore", "--state-dir", "/run/s"});
  ASSERT_TRUE(std::holds_alternative<Options>(restore));
  EXPECT_TRUE(std::get<Options>(restore).restore);
  EXPECT_EQ(std::get<Options>(restore).stateDir, "/run/s");
}

}  // namespace
}  // namespace mv::service
