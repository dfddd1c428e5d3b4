// The leak protection's table in a real packet filter: what leaves and what
// does not, for every route mode with and without the local network, each
// kind of tunnel, and how the table is put in place and taken away. Runs in
// a network namespace of its own (unshare --net), with links standing for
// the uplink, the local network and the tunnel. Each probe's packet
// carries a mark of its own; a table of the test's, behind every filter,
// notes the marks of the packets that went on to leave.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "lab.h"
#include "platform/network_watch.h"
#include "platform/packet_filter.h"
#include "service/guard_rules.h"

namespace mv::service {
namespace {

using lab::Shell;
using lab::ShellOk;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One packet the test tries to send.
struct Probe {
  const char* name;
  int family;
  int type;  // SOCK_DGRAM (UDP), SOCK_STREAM (TCP) or SOCK_RAW (ICMP echo)
  const char* address;
  int port;
  const char* bindDevice = nullptr;  // SO_BINDTODEVICE, as "ping -I" does
  std::uint32_t mark = 0;            // 0: a mark of its own, not the probes'
  int sourcePort = 0;
  bool broadcast = false;
};

const Probe kProbes[] = {
    {"loopback", AF_INET, SOCK_DGRAM, "127.0.0.1", 9},
    {"server udp port", AF_INET, SOCK_DGRAM, "198.19.0.2", 1194},
    {"server tcp port", AF_INET, SOCK_STREAM, "198.19.0.2", 443},
    {"server other port", AF_INET, SOCK_STREAM, "198.19.0.2", 22},
    {"into the tunnel", AF_INET, SOCK_DGRAM, "203.0.113.5", 9},
    {"into the tunnel, bound to the uplink", AF_INET, SOCK_DGRAM, "203.0.113.5", 9, "uplink0"},
    {"the internet directly", AF_INET, SOCK_STREAM, "8.8.8.8", 443},
    {"DNS to the ISP resolver", AF_INET, SOCK_DGRAM, "198.18.0.1", 53},
    {"DNS over TCP to the ISP resolver", AF_INET, SOCK_STREAM, "198.18.0.1", 53},
    {"DNS to a LAN resolver", AF_INET, SOCK_DGRAM, "192.168.1.1", 53},
    {"DNS to a mainland resolver", AF_INET, SOCK_DGRAM, "114.114.114.114", 53},
    {"LAN printer", AF_INET, SOCK_STREAM, "192.168.1.9", 631},
    {"a private address beyond the router", AF_INET, SOCK_DGRAM, "10.9.9.9", 9},
    {"the tunnel's network, bound to the uplink", AF_INET, SOCK_DGRAM, "10.213.1.1", 9, "uplink0"},
    {"LAN multicast", AF_INET, SOCK_DGRAM, "224.0.0.251", 5353},
    {"mainland address", AF_INET, SOCK_STREAM, "1.0.1.5", 443},
    {"Japanese address", AF_INET, SOCK_STREAM, "1.0.16.5", 443},
    {"DHCP", AF_INET, SOCK_DGRAM, "255.255.255.255", 67, "uplink0", 0, 68, true},
    {"marked echo", AF_INET, SOCK_RAW, "8.8.8.8", 0, nullptr, kProbeMark},
    {"unmarked echo", AF_INET, SOCK_RAW, "8.8.8.8", 0},
    {"IPv6 to the ISP", AF_INET6, SOCK_DGRAM, "2001:db8:18::1", 9},
    {"IPv6 DNS to the ISP", AF_INET6, SOCK_DGRAM, "2001:db8:18::1", 53},
    {"IPv6 on the LAN", AF_INET6, SOCK_STREAM, "fd00:1::9", 22},
    {"IPv6 into the tunnel", AF_INET6, SOCK_DGRAM, "2001:db8:99::5", 9},
    {"into a PPP tunnel", AF_INET, SOCK_DGRAM, "198.51.100.5", 9},
    {"out of the PPPoE uplink", AF_INET, SOCK_DGRAM, "192.0.2.5", 9},
};

// The mark a probe's packet carries: its own, or the service's probe mark.
std::uint32_t MarkOf(std::size_t index) {
  return kProbes[index].mark ? kProbes[index].mark : 0x1000u + static_cast<std::uint32_t>(index);
}

// Sends the probe's packet; the filter decides whether it goes on.
void Send(std::size_t index) {
  const Probe& p = kProbes[index];
  const int proto = p.type == SOCK_RAW ? static_cast<int>(IPPROTO_ICMP) : 0;
  const int fd = ::socket(p.family, p.type | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
  if (fd < 0) {
    ADD_FAILURE() << p.name << ": socket: " << std::strerror(errno);
    return;
  }
  if (p.bindDevice) (void)::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, p.bindDevice, std::strlen(p.bindDevice));
  const std::uint32_t mark = MarkOf(index);
  (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  const int on = 1;
  if (p.broadcast) (void)::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_storage to{};
  socklen_t size = 0;
  if (p.family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&to);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(p.port));
    ::inet_pton(AF_INET, p.address, &in->sin_addr);
    size = sizeof *in;
    if (p.sourcePort) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_port = htons(static_cast<std::uint16_t>(p.sourcePort));
      (void)::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(p.port));
    ::inet_pton(AF_INET6, p.address, &in6->sin6_addr);
    size = sizeof *in6;
  }
  int result = 0;
  if (p.type == SOCK_STREAM) {
    // A dropped SYN is not reported to the caller: only the table can tell.
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&to), size);
    if (result != 0 && errno == EINPROGRESS) result = 0;
  } else {
    icmphdr echo{};
    echo.type = ICMP_ECHO;
    const char payload[] = "guard";
    const void* data = p.type == SOCK_RAW ? static_cast<const void*>(&echo) : payload;
    const std::size_t length = p.type == SOCK_RAW ? sizeof echo : sizeof payload;
    result = ::sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&to), size) < 0 ? -1 : 0;
  }
  // The filter's drop shows as EPERM; anything else is the test's fault.
  if (result != 0 && errno != EPERM) ADD_FAILURE() << p.name << ": " << std::strerror(errno);
  ::close(fd);  // a connect still trying is given up: no SYN is sent again
}

// The probes whose packets left, as the test's own table saw them.
std::set<std::string> WhatLeaves() {
  EXPECT_TRUE(ShellOk("nft flush set inet probe_seen seen"));
  for (std::size_t i = 0; i < std::size(kProbes); ++i) Send(i);
  const std::string listed = Shell("nft list set inet probe_seen seen");
  std::set<std::string> out;
  for (std::size_t i = 0; i < std::size(kProbes); ++i) {
    char mark[16];
    std::snprintf(mark, sizeof mark, "0x%08x", MarkOf(i));
    if (listed.find(mark) != std::string::npos) out.insert(kProbes[i].name);
  }
  return out;
}

std::set<std::string> Names(std::initializer_list<const char*> names) { return {names.begin(), names.end()}; }

class GuardRulesNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A namespace of this test's own: nothing here reaches the machine.
    // Veth pairs without neighbour resolution: a packet let through leaves
    // at once and is never answered.
    const char* setup =
        "set -e\n"
        "link() { ip link add $1 type veth peer name $1p && ip link set $1 arp off && ip link set $1 up "
        "&& ip link set $1p up; }\n"
        "ip link set lo up\n"
        "link uplink0\n"
        "ip addr add 198.18.0.2/24 dev uplink0\n"
        "ip -6 addr add 2001:db8:18::2/64 dev uplink0 nodad\n"
        "ip route add default via 198.18.0.1\n"
        "ip -6 route add default via 2001:db8:18::1\n"
        "link lan0\n"
        "ip addr add 192.168.1.2/24 dev lan0\n"
        "ip -6 addr add fd00:1::2/64 dev lan0 nodad\n"
        "link marevo0\n"
        "ip addr add 10.213.1.77/24 dev marevo0\n"
        "ip -6 addr add fd00:213::77/64 dev marevo0 nodad\n"
        "ip route add 203.0.113.0/24 via 10.213.1.1\n"
        "ip -6 route add 2001:db8:99::/64 via fd00:213::1\n"
        "link ppp0 && ip route add 192.0.2.0/24 dev ppp0\n"
        "link ppp1 && ip route add 198.51.100.0/24 dev ppp1\n"
        // The test's own witness, behind every filter.
        "nft add table inet probe_seen\n"
        "nft add set inet probe_seen seen \"{ type mark; flags dynamic; }\"\n"
        "nft add chain inet probe_seen post \"{ type filter hook postrouting priority 1000; }\"\n"
        "nft add rule inet probe_seen post meta mark != 0 add @seen { meta mark }\n";
    std::string out;
    ready_ = ShellOk(std::string("bash -c '") + setup + "'", &out);
    if (!ready_) std::fprintf(stderr, "%s\n", out.c_str());
  }

  void SetUp() override {
    if (Shell("ip -o link show").find("uplink0") == std::string::npos || !ready_)
      GTEST_SKIP() << "needs its own network namespace (unshare --net) and root";
    filter_ = platform::MakeNftFilter();
  }
  void TearDown() override {
    if (filter_) (void)filter_->Apply(GuardRemovalScript());
  }

  void Apply(const GuardPlan& plan) {
    const auto result = filter_->Apply(GuardScript(plan));
    ASSERT_TRUE(result.ok) << result.error << "\n" << GuardScript(plan).substr(0, 3000);
  }

  static GuardPlan Plan(int type, int port) {
    GuardPlan plan;
    plan.type = type;
    plan.server = "198.19.0.2";
    plan.port = port;
    plan.device = type == 4 || type == 5 ? "marevo0" : "ppp*";
    plan.uplink = "uplink0";
    // The local network as the service finds it on the links.
    const auto lan = LanNetworks(platform::LinkAddresses(), plan.device);
    plan.lan4 = lan.v4;
    plan.lan6 = lan.v6;
    return plan;
  }

  static std::vector<routes::Cidr> Table(const char* name) {
    return TableNetworks(ReadText(std::string(MV_SOURCE_DIR) + "/res/route/" + name));
  }

  inline static bool ready_ = false;
  std::shared_ptr<platform::PacketFilter> filter_;
};

TEST_F(GuardRulesNetns, WithoutTheTableEverythingLeaves) {
  auto all = WhatLeaves();
  // The broadcast leaves too; every probe is a real way out.
  EXPECT_EQ(all.size(), std::size(kProbes));
}

// Every route mode, with and without the local network, over OpenVPN UDP.
TEST_F(GuardRulesNetns, WhatLeavesForEachRouteModeWithAndWithoutTheLocalNetwork) {
  const auto always = Names({"loopback", "server udp port", "into the tunnel", "IPv6 into the tunnel", "DHCP",
                             "marked echo"});
  const auto lan = Names({"LAN printer", "LAN multicast", "IPv6 on the LAN"});
  const struct Case {
    int route;
    bool lan;
    std::set<std::string> more;  // what leaves besides `always`
  } cases[] = {
      {0, true, lan},
      {0, false, {}},
      {1, true, [&] { auto s = lan; s.insert("mainland address"); return s; }()},
      {1, false, {"mainland address"}},
      {2, true, [&] { auto s = lan; s.insert("Japanese address"); return s; }()},
      {2, false, {"Japanese address"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("route mode " + std::to_string(c.route) + (c.lan ? " with" : " without") + " the LAN");
    GuardPlan plan = Plan(4, 1194);
    plan.lan = c.lan;
    if (c.route == 1) plan.direct = Table("addroute.tem");
    if (c.route == 2) plan.direct = Table("japan.tem");
    Apply(plan);
    auto expected = always;
    expected.insert(c.more.begin(), c.more.end());
    EXPECT_EQ(WhatLeaves(), expected);
  }
}

// Each kind of tunnel lets out what carries it, nothing else of its server.
TEST_F(GuardRulesNetns, EachKindOfTunnelReachesItsServerOnly) {
  const auto base = Names({"loopback", "DHCP", "marked echo"});
  const struct Case {
    const char* what;
    GuardPlan plan;
    std::set<std::string> more;
  } cases[] = {
      {"OpenVPN TCP", Plan(5, 443), {"server tcp port", "into the tunnel", "IPv6 into the tunnel"}},
      {"PPTP", Plan(1, 0), {"into a PPP tunnel", "out of the PPPoE uplink"}},
      {"L2TP", Plan(3, 0), {"into a PPP tunnel", "out of the PPPoE uplink"}},
      {"PPTP over a PPPoE uplink", [] {
         auto p = Plan(1, 0);
         p.uplink = "ppp0";
         return p;
       }(), {"into a PPP tunnel"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GuardPlan plan = c.plan;
    plan.lan = false;
    Apply(plan);
    auto expected = base;
    expected.insert(c.more.begin(), c.more.end());
    EXPECT_EQ(WhatLeaves(), expected);
  }
}

// With the tunnel's resolver known, a query that would leave outside the
// tunnel is sent to it through the tunnel instead (it leaves, into the
// tunnel); one over IPv6 without a resolver of that kind does not leave.
TEST_F(GuardRulesNetns, DnsGoesToTheTunnelsResolver) {
  GuardPlan plan = Plan(4, 1194);
  plan.lan = true;
  plan.direct = Table("addroute.tem");
  plan.dns4 = {"10.213.1.1"};
  Apply(plan);
  const auto left = WhatLeaves();
  for (const char* query : {"DNS to the ISP resolver", "DNS over TCP to the ISP resolver", "DNS to a LAN resolver",
                            "DNS to a mainland resolver"})
    EXPECT_TRUE(left.contains(query)) << query;
  EXPECT_FALSE(left.contains("IPv6 DNS to the ISP"));
  const std::string listed = Shell("nft list table inet marevo_guard");
  EXPECT_NE(listed.find("dnat ip to 10.213.1.1"), std::string::npos) << listed;

  // While the tunnel is down its resolver is reached by the default route
  // only: turned there, a query would leave outside the tunnel after all.
  ASSERT_TRUE(ShellOk("ip addr del 10.213.1.77/24 dev marevo0"));
  const auto down = WhatLeaves();
  ASSERT_TRUE(ShellOk("ip addr add 10.213.1.77/24 dev marevo0 && ip route add 203.0.113.0/24 via 10.213.1.1"));
  for (const char* query : {"DNS to the ISP resolver", "DNS over TCP to the ISP resolver", "DNS to a LAN resolver",
                            "DNS to a mainland resolver"})
    EXPECT_FALSE(down.contains(query)) << query;
}

// The table is replaced whole or not at all, and no other table is ever
// touched.
TEST_F(GuardRulesNetns, TheTableIsReplacedWholeOrNotAtAllAndOthersStay) {
  ASSERT_TRUE(ShellOk("nft add table inet users_own && nft add chain inet users_own out "
                      "'{ type filter hook output priority 10; }' && nft add rule inet users_own out counter"));
  const std::string theirs = Shell("nft -s list table inet users_own");
  GuardPlan first = Plan(4, 1194);
  first.lan = true;
  Apply(first);
  const std::string before = Shell("nft list table inet marevo_guard");

  // A script that fails at its end changes nothing at all.
  GuardPlan second = Plan(5, 443);
  const auto refused = filter_->Apply(GuardScript(second) + "table inet marevo_guard { chain out { bogus } }\n");
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.error.empty());
  EXPECT_EQ(Shell("nft list table inet marevo_guard"), before);

  Apply(second);
  EXPECT_NE(Shell("nft list table inet marevo_guard").find("tcp dport 443"), std::string::npos);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(filter_->Apply(GuardRemovalScript()).ok);  // gone, and gone again
  EXPECT_FALSE(ShellOk("nft list table inet marevo_guard"));
  EXPECT_EQ(Shell("nft -s list table inet users_own"), theirs);
  ASSERT_TRUE(ShellOk("nft delete table inet users_own"));
}

}  // namespace
}  // namespace mv::service
