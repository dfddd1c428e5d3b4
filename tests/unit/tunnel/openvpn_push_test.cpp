// What the service takes from a server's push: the tunnel's resolvers and
// whether it carries IPv6, as OpenVPN reports the push in its output.
#include "tunnel/openvpn_push.h"

#include <gtest/gtest.h>

namespace mv::tunnel {
namespace {

// The timestamp and text that come before a received control message in OpenVPN's output. The
// cases append the reply and the closing quote.
constexpr const char* kReport = "2025-01-01 12:00:00 PUSH: Received control message: '";

TEST(PushReply, ResolversAndIPv6FromOneMessage) {
  const struct Case {
    const char* what;
    std::string line;
    // nullopt means the line is not a push reply at all. An empty PushedOptions means a reply that
    // gave nothing usable.
    std::optional<PushedOptions> expected;
  } cases[] = {
      {"no push", "2025-01-01 Initialization Sequence Completed", std::nullopt},
      {"a request is no reply", "SENT CONTROL [server]: 'PUSH_REQUEST' (status=1)", std::nullopt},
      {"the usual reply",
       std::string(kReport) +
           "PUSH_REPLY,redirect-gateway def1,dhcp-option DNS 10.213.1.1,route-gateway 10.213.1.1,topology subnet,"
           "ping 2,ping-restart 10,ifconfig 10.213.1.77 255.255.255.0,peer-id 0,cipher AES-256-GCM'",
       PushedOptions{{"10.213.1.1"}, {}, false}},
      {"several, repeated, and v6 both ways",
       std::string(kReport) +
           "PUSH_REPLY,dhcp-option DNS 10.0.0.1,dhcp-option DNS 10.0.0.2,dhcp-option DNS 10.0.0.1,"
           "dhcp-option DNS6 fd00::53,dhcp-option DNS 2001:db8::53,route-ipv6 2001:db8:99::/64'",
       PushedOptions{{"10.0.0.1", "10.0.0.2"}, {"fd00::53", "2001:db8::53"}, true}},
      {"the newer dns option, with ports",
       std::string(kReport) +
           "PUSH_REPLY,dns server 1 address 10.1.1.1 [2001:db8::1]:53 10.1.1.2:5353,ifconfig-ipv6 fd00::2/64 fd00::1'",
       PushedOptions{{"10.1.1.1", "10.1.1.2"}, {"2001:db8::1"}, true}},
      {"what is not an address is passed over",
       std::string(kReport) +
           "PUSH_REPLY,dhcp-option DNS 10.0.0.256,dhcp-option DNS 1.2.3.4; reboot,dhcp-option DNS x:y,"
           "dhcp-option DNS,dhcp-option DOMAIN corp,dhcp-option DNS 010.0.0.1,dhcp-option DNS ::1 } accept'",
       PushedOptions{}},
      {"without the report's quotes", "PUSH_REPLY,dhcp-option DNS 10.9.9.9\r\n", PushedOptions{{"10.9.9.9"}, {}, false}},
      {"quotes end the message", std::string(kReport) + "PUSH_REPLY,ping 2' dhcp-option DNS 10.9.9.9,",
       PushedOptions{}},
  };
  // Each case is traced by its description, so a failing row is named.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParsePushReply(c.line), c.expected);
  }
}

TEST(PushReply, AReplyInSeveralMessagesAddsUpWithinBounds) {
  PushedOptions all;
  all.Merge(*ParsePushReply("PUSH_REPLY,dhcp-option DNS 10.0.0.1,push-continuation 2"));
  all.Merge(*ParsePushReply("PUSH_REPLY,dhcp-option DNS 10.0.0.1,dhcp-option DNS 10.0.0.2,route-ipv6 ::/0"));
  EXPECT_EQ(all, (PushedOptions{{"10.0.0.1", "10.0.0.2"}, {}, true}));
  std::string many = "PUSH_REPLY";
  for (int i = 0; i < 100; ++i) many += ",dhcp-option DNS 10.0.1." + std::to_string(i);
  // A single message naming 100 IPv4 resolvers gives only 8 of them.
  EXPECT_EQ(ParsePushReply(many)->dns4.size(), 8u);
}

}  // namespace
}  // namespace mv::tunnel
