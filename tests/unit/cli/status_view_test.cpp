// The tunnel's state as `status` shows it to people and scripts: what the
// user may know of it, and nothing of another user's tunnel.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/status_view.h"

namespace mv::cli {
namespace {

// A tunnel of the current user, connected for 185 seconds by Context's clock, with 1536 bytes
// received and none sent.
control::State Up() {
  control::State s;
  s.phase = control::Phase::kConnected;
  s.owner = control::Owner::kYou;
  s.type = 4;
  s.route = 1;
  s.address = "198.18.0.1";
  s.port = "1194";
  s.region = 0;
  s.framedIp = "10.101.1.6";
  s.since = 1000;
  s.bytesIn = 1536;
  s.bytesOut = 0;
  return s;
}

// Supplies the server name, the current time and the local-time formatter that StatusJson and
// StatusText use.
StatusContext Context() {
  StatusContext c;
  c.serverName = "香港 01";
  c.now = 1185;
  // The stub marks the time with "T", so the expected text shows which timestamp was formatted.
  c.localTime = [](std::int64_t t) { return "T" + std::to_string(t); };
  return c;
}

std::string Identity(std::string_view key) { return std::string(key); }

TEST(CliStatusView, JsonOfYourTunnelAndOfSomeoneElses) {
  const auto mine = nlohmann::json::parse(StatusJson(Up(), Context()));
  // Type 4 and route 1 appear in the JSON by name, as "udp" and "split".
  EXPECT_EQ(mine, nlohmann::json::parse(R"({"state":"connected","owner":"you","server":"香港 01",
      "address":"198.18.0.1","port":"1194","type":"udp","route":"split","region_code":0,
      "tunnel_address":"10.101.1.6","since":1000,"bytes_in":1536,"bytes_out":0})"));

  control::State other;
  other.phase = control::Phase::kConnecting;
  other.owner = control::Owner::kOther;
  const auto theirs = nlohmann::json::parse(StatusJson(other, Context()));
  EXPECT_EQ(theirs["state"], "connecting");
  EXPECT_EQ(theirs["owner"], "other");
  // For another user's tunnel only state and owner are given, and every detail is null.
  for (const char* key : {"server", "address", "port", "type", "route", "region_code", "tunnel_address", "since",
                          "bytes_in", "bytes_out"})
    EXPECT_TRUE(theirs[key].is_null()) << key;

  const std::string idle = StatusJson(control::State{}, Context());
  EXPECT_EQ(idle.back(), '\n');
  EXPECT_EQ(std::count(idle.begin(), idle.end(), '\n'), 1) << "one line, for --watch";
  EXPECT_EQ(nlohmann::json::parse(idle)["state"], "idle");
  EXPECT_TRUE(nlohmann::json::parse(idle)["server"].is_null());
}

TEST(CliStatusView, LinesForPeople) {
  // Labels are padded to the longest label shown plus two blanks. The duration 1185 - 1000 = 185 s
  // shows as 3m 05s, and 1536 bytes as 1.5 kB.
  EXPECT_EQ(StatusText(Up(), Context(), Identity),
            "str_cli_label_state           str_connect_ok\n"
            "str_cli_label_server          香港 01 (198.18.0.1)\n"
            "str_cli_label_type            IDS:1018\n"
            "str_cli_label_route           str_pip_1\n"
            "str_cli_label_tunnel_address  10.101.1.6\n"
            "str_cli_label_since           T1000 (3m 05s)\n"
            "str_cli_label_received        1.5 kB\n"
            "str_cli_label_sent            0 B\n");
  // Without a log-in the address stands alone; unknown counts are left out.
  control::State s = Up();
  s.bytesIn.reset();
  s.bytesOut.reset();
  StatusContext c = Context();
  c.serverName.reset();
  const std::string text = StatusText(s, c, Identity);
  EXPECT_NE(text.find("str_cli_label_server          198.18.0.1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("received"), std::string::npos) << text;

  control::State other;
  other.phase = control::Phase::kConnected;
  other.owner = control::Owner::kOther;
  // The label column narrows to fit the two labels shown here, and none of the tunnel's details
  // appear.
  EXPECT_EQ(StatusText(other, Context(), Identity),
            "str_cli_label_state  str_connect_ok\n"
            "str_cli_label_owner  str_cli_other_user_tunnel\n");
  // A default State is idle and gives a single line.
  EXPECT_EQ(StatusText(control::State{}, Context(), Identity), "str_cli_label_state  str_un_connected\n");
}

}  // namespace
}  // namespace mv::cli
