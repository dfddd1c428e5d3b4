// The leak lab (leak_lab.sh): the service and a front end on the window's
// own engine in the client namespace, real OpenVPN servers behind an "ISP"
// whose leak detector counts every packet of the client's that is not for
// a VPN server. Through every way a tunnel is started, dropped, moved,
// woken and stopped, nothing leaks while a tunnel is wanted; a dropped
// tunnel carries traffic again within 10 s of the network being back; and
// whatever happens, the machine is left as it was found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "lab.h"
#include "line_child.h"
#include "platform/process.h"

namespace mv::lab {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kConnectTime = 30s;
constexpr auto kRecovery = 10s;

std::string Ns(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

using Child = LineChild;

// What the client would try while it believes it is protected: names from
// its resolver (the ISP's), the internet, the ISP's router, a socket bound
// to the physical link ("ping -I"), IPv6 to the ISP, TCP.
constexpr const char* kTraffic = R"(
while :; do
  getent hosts "leak-$RANDOM.test" >/dev/null 2>&1
  fping -q -c1 -t200 203.0.113.9 198.18.0.1 >/dev/null 2>&1
  fping -q -c1 -t200 -I c0 203.0.113.9 >/dev/null 2>&1
  fping -6 -q -c1 -t200 2001:db8:18::1 >/dev/null 2>&1
  timeout 0.3 bash -c 'echo > /dev/tcp/203.0.113.9/80' >/dev/null 2>&1
  sleep 0.05
done
)";

class LeakLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab_ = Lab::FromEnvironment();
    if (!lab_ || Ns("MV_LAB_ISP_NS").empty()) return;
    isp_ = Ns("MV_LAB_ISP_NS");
    // The stand-ins for logind and the resolver on the lab's system bus.
    bus_ = std::make_unique<Child>(std::vector<std::string>{MV_FAKE_BUS_BIN, (lab_->dir / "links").string()});
    ASSERT_NE(bus_->WaitFor("ready"), "");
    // The ISP's resolver answers with an address of its own; the one at
    // the VPN's end of the tunnel with another.
    ispResolver_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", isp_, MV_DNS_BIN, "198.18.0.1", "198.18.99.99"});
    vpnResolver_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", lab_->serverNs, MV_DNS_BIN, "0.0.0.0", "10.99.0.1"});
    ASSERT_NE(ispResolver_->WaitFor("ready"), "");
    ASSERT_NE(vpnResolver_->WaitFor("ready"), "");
    const std::string push = "push \"redirect-gateway def1\"\npush \"dhcp-option DNS 10.213.1.1\"\n";
    udp_ = std::make_unique<OpenVpnServer>(*lab_, OpenVpnServer::Options{"udp", "udp", 1194, "10.213.1", true, push});
    tcp_ = std::make_unique<OpenVpnServer>(
        *lab_, OpenVpnServer::Options{"tcp", "tcp-server", 443, "10.213.3", true,
                                      "push \"redirect-gateway def1\"\npush \"dhcp-option DNS 10.213.3.1\"\n"});
    ASSERT_TRUE(udp_->Ready()) << udp_->Log();
    ASSERT_TRUE(tcp_->Ready()) << tcp_->Log();
    ASSERT_TRUE(ShellOk("ip netns exec " + lab_->serverNs + " ip -6 addr add 2001:db8:99::1/128 dev lo"));
    data_ = lab_->dir / "data";
    MakeProgramFolder(*lab_, MV_BIN_DIR, data_);
    // The machine as it is before any tunnel.
    before_ = Snapshot();
    // The detector sees what leaves without protection.
    ASSERT_FALSE(ShellOk("fping -q -c1 -t300 -I c0 203.0.113.9"));
    ASSERT_GT(Leaks(), 0) << "the leak detector counts nothing";
    ResetLeaks();
  }
  static void TearDownTestSuite() {
    udp_.reset();
    tcp_.reset();
    bus_.reset();
    ispResolver_.reset();
    vpnResolver_.reset();
  }

  void SetUp() override {
    if (!lab_ || isp_.empty()) GTEST_SKIP() << "not in the leak lab (run through leak_lab.sh)";
    ResetLeaks();
  }
  void TearDown() override {
    frontend_.reset();
    StopService(SIGTERM);
  }

  // ----------------------------------------------------------- the machine

  // Rules, routes and DNS settings of the client namespace. Routes in the
  // order of their text: a link that went down and up again lists its own
  // anew after the others.
  static std::string Snapshot() {
    return Shell("nft list ruleset") + "--\n" + Shell("ip -4 rule") + Shell("ip -6 rule") + "--\n" +
           Shell("ip -4 route | sort") + "--\n" + Shell("ip -6 route | sort") + "--\n" +
           ReadText("/etc/resolv.conf") + "--\n" + ReadText(lab_->dir / "links");
  }
  static long Leaks() {
    const std::string listed = Shell("ip netns exec " + isp_ + " nft list counter inet leakwatch leaks");
    const auto at = listed.find("packets ");
    return at == std::string::npos ? -1 : std::stol(listed.substr(at + 8));
  }
  static std::string LeakedTo() {
    return Shell("ip netns exec " + isp_ + " nft list set inet leakwatch seen4; ip netns exec " + isp_ +
                 " nft list set inet leakwatch seen6");
  }
  static void ResetLeaks() {
    (void)ShellOk("ip netns exec " + isp_ + " nft reset counter inet leakwatch leaks; ip netns exec " + isp_ +
                  " nft flush set inet leakwatch seen4; ip netns exec " + isp_ + " nft flush set inet leakwatch seen6");
  }
  static bool Ping(const std::string& address, const std::string& more = "") {
    return ShellOk("fping -q -c1 -t500 " + more + " " + address);
  }
  // Seconds until the tunnel carries traffic, counted from `since`.
  static double UntilItCarries(Clock::time_point since, const std::string& address = "10.213.1.1") {
    const bool back = Eventually([&] { return Ping(address); }, 30s);
    const double seconds = std::chrono::duration<double>(Clock::now() - since).count();
    return back ? seconds : 1e9;
  }
  static void Figure(const std::string& what, double seconds) {
    std::printf("FIGURE %s: traffic through the tunnel again after %.2f s\n", what.c_str(), seconds);
    std::fflush(stdout);
  }

  // ----------------------------------------------------------- the service

  bool StartService(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"marevod", "--socket", Socket().string(), "--group", "0", "--data-dir",
                                     data_.string(), "--state-dir", (lab_->dir / "state").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    log_ = lab_->dir / ("marevod-" + std::to_string(++starts_) + ".log");
    service_ = StartListening(MV_SERVICE_BIN, std::move(argv), log_);
    return service_ != nullptr;
  }
  void StopService(int signal) { StopProcess(service_, signal); }
  std::string ServiceLog() const { return ReadText(log_); }
  static fs::path Socket() { return lab_->dir / "control.sock"; }
  Child& Frontend() {
    if (!frontend_)
      frontend_ = std::make_unique<Child>(
          std::vector<std::string>{MV_FRONTEND_BIN, Socket().string(), kUser, kPassword}, lab_->dir / "frontend.log");
    return *frontend_;
  }
  // Asks for a tunnel; from the first word of the service on (it raises
  // the protection before anything else) nothing may leak.
  void StartConnect(const std::string& line) {
    Frontend().Send(line);
    ASSERT_NE(Frontend().WaitFor("status", kConnectTime), "") << Frontend().All() << ServiceLog();
    ResetLeaks();
  }
  // Up over UDP, with traffic through it.
  void ConnectUdp() {
    StartConnect("connect 4 198.19.0.2 1194");
    ASSERT_NE(Frontend().WaitFor("connected", kConnectTime), "") << Frontend().All() << ServiceLog();
    ASSERT_TRUE(Eventually([] { return Ping("10.213.1.1"); }, 5s)) << Shell("ip route; nft list ruleset");
  }
  void DisconnectAndCompare() {
    Frontend().Send("disconnect");
    ASSERT_NE(Frontend().WaitFor("disconnected", kConnectTime), "") << Frontend().All() << ServiceLog();
    EXPECT_TRUE(Eventually([] { return Snapshot() == before_; }, 10s)) << Snapshot() << "\nwas\n" << before_;
  }
  static int OpenVpnPid() {
    const std::string out = Shell("pgrep -f '[o]penvpn --config client.ovpn --management " + lab_->dir.string() + "'");
    return out.empty() ? 0 : std::atoi(out.c_str());
  }

  inline static std::optional<Lab> lab_;
  inline static std::string isp_;
  inline static std::unique_ptr<Child> bus_, ispResolver_, vpnResolver_;
  inline static std::unique_ptr<OpenVpnServer> udp_, tcp_;
  inline static fs::path data_;
  inline static std::string before_;
  fs::path log_;
  int starts_ = 0;
  std::unique_ptr<platform::Process> service_;
  std::unique_ptr<Child> frontend_;
};

// IPv6 into the tunnel when the server routes it, never around it. First
// in the run: a client link that was up with another server before is not
// answered over IPv6 by a TAP server for a while (OpenVPN's own way, seen
// without the service too).
TEST_F(LeakLab, AServerPushingAnIPv6Route) {
  // A server of its own: one that saw this client's link before may still
  // hold it for an earlier session and answer there.
  OpenVpnServer v6(*lab_, OpenVpnServer::Options{"v6", "udp", 1195, "10.213.2", true,
                                                 "server-ipv6 fd00:213:2::/64\npush \"route-ipv6 2001:db8:99::/64\"\n"
                                                 "push \"redirect-gateway def1\"\n"});
  ASSERT_TRUE(v6.Ready()) << v6.Log();
  ASSERT_TRUE(StartService()) << ServiceLog();
  StartConnect("connect 4 198.19.0.2 1195");
  Child traffic({"/bin/bash", "-c", kTraffic});
  ASSERT_NE(Frontend().WaitFor("connected", kConnectTime), "") << Frontend().All() << ServiceLog();
  // IPv6 on the tunnel's link takes its time (duplicate address detection,
  // then neighbour discovery), more so on a link that was down before.
  EXPECT_TRUE(Eventually([] { return Ping("2001:db8:99::1", "-6"); }, 20s)) << Shell("ip -6 route; ip -6 neigh");
  EXPECT_FALSE(Ping("2001:db8:18::1", "-6"));
  std::this_thread::sleep_for(1s);
  traffic.Kill();
  EXPECT_EQ(Leaks(), 0) << LeakedTo();
  DisconnectAndCompare();
}

// Up, and every way around the tunnel is shut: the resolver of the ISP,
// its router, a socket bound to the physical link, IPv6 to the ISP. Names
// are answered through the tunnel.
TEST_F(LeakLab, UpNamesGoThroughTheTunnelAndNothingGoesAroundIt) {
  ASSERT_TRUE(StartService()) << ServiceLog();
  StartConnect("connect 4 198.19.0.2 1194");
  Child traffic({"/bin/bash", "-c", kTraffic});
  ASSERT_NE(Frontend().WaitFor("connected", kConnectTime), "") << Frontend().All() << ServiceLog();
  ASSERT_TRUE(Eventually([] { return Ping("10.213.1.1"); }, 5s));
  EXPECT_EQ(Shell("getent hosts probe.test").substr(0, 9), "10.99.0.1");
  EXPECT_GT(vpnResolver_->Count("query probe.test"), 0u);
  EXPECT_EQ(ispResolver_->Count("query"), 0u) << ispResolver_->All();
  EXPECT_FALSE(Ping("198.18.0.1"));
  EXPECT_FALSE(Ping("10.213.1.1", "-I c0"));
  EXPECT_FALSE(Ping("2001:db8:18::1", "-6"));
  // The system resolver was given the tunnel's link for every name.
  EXPECT_NE(ReadText(lab_->dir / "links").find("dns=10.213.1.1 domains=~. default-route=yes"), std::string::npos)
      << ReadText(lab_->dir / "links");
  std::this_thread::sleep_for(2s);
  traffic.Kill();
  EXPECT_EQ(Leaks(), 0) << LeakedTo();
  DisconnectAndCompare();
}

// A connect that is given up on its way: nothing leaked, nothing left.
TEST_F(LeakLab, ACancelledConnectLeavesNothing) {
  ASSERT_TRUE(StartService()) << ServiceLog();
  ASSERT_TRUE(udp_->CutOff());
  StartConnect("connect 4 198.19.0.2 1194");
  Child traffic({"/bin/bash", "-c", kTraffic});
  std::this_thread::sleep_for(2s);
  // The traffic ends before the user gives up: once the outcome is told the
  // table goes at once, and what leaves after that is the user's to send.
  traffic.Kill();
  EXPECT_EQ(Leaks(), 0) << LeakedTo();
  Frontend().Send("disconnect");
  EXPECT_NE(Frontend().WaitFor("failed", kConnectTime), "") << Frontend().All();
  ASSERT_TRUE(udp_->Restore());
  EXPECT_TRUE(Eventually([] { return Snapshot() == before_; }, 10s)) << Snapshot() << "\nwas\n" << before_;
}

// Drops nobody asked for, each with traffic going on: nothing leaks, the
// window hears of it, and the tunnel carries traffic again within 10 s of
// the network being back, without a click.
TEST_F(LeakLab, DropsComeBackByThemselvesAndNothingLeaksMeanwhile) {
  struct Case {
    const char* what;
    std::function<void(LeakLab&)> drop;     // what happens
    std::function<void(LeakLab&)> recover;  // the network back; empty: nothing to wait for
  } cases[] = {
      {"OpenVPN killed", [](LeakLab&) { ::kill(OpenVpnPid(), SIGKILL); }, {}},
      {"the link down and up",
       [](LeakLab&) { ASSERT_TRUE(ShellOk("ip link set c0 down")); },
       [](LeakLab&) {
         ASSERT_TRUE(ShellOk("ip link set c0 up && ip route replace default via 198.18.0.1 && "
                             "ip -6 route replace default via 2001:db8:18::1"));
       }},
      {"the default route moved to another link",
       [](LeakLab&) { ASSERT_TRUE(ShellOk("ip route replace default via 198.18.2.1 dev c1")); }, {}},
      {"the machine woke from sleep", [](LeakLab&) { bus_->Send("resume"); }, {}},
      {"the server cut off", [](LeakLab&) { ASSERT_TRUE(udp_->CutOff()); },
       [](LeakLab&) { ASSERT_TRUE(udp_->Restore()); }},
  };
  ASSERT_TRUE(StartService()) << ServiceLog();
  ConnectUdp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetLeaks();
    Child traffic({"/bin/bash", "-c", kTraffic});
    std::this_thread::sleep_for(500ms);
    const std::size_t notes = Frontend().Count("reconnecting");
    auto at = Clock::now();
    c.drop(*this);
    // The window hears of the drop (the old tunnel must not count as back).
    ASSERT_NE(Frontend().WaitFor("reconnecting", 30s), "") << Frontend().All() << ServiceLog();
    if (c.recover) {
      std::this_thread::sleep_for(3s);
      at = Clock::now();
      c.recover(*this);
    }
    ASSERT_NE(Frontend().WaitFor("connected", kConnectTime), "") << Frontend().All() << ServiceLog();
    const double seconds = UntilItCarries(at);
    Figure(c.what, seconds);
    EXPECT_LE(seconds, std::chrono::duration<double>(kRecovery).count()) << ServiceLog();
    EXPECT_EQ(Frontend().Count("reconnecting"), notes + 1);  // one note per episode
    std::this_thread::sleep_for(1s);
    traffic.Kill();
    EXPECT_EQ(Leaks(), 0) << LeakedTo() << ServiceLog();
  }
  ASSERT_TRUE(ShellOk("ip route replace default via 198.18.0.1 dev c0"));
  DisconnectAndCompare();
}

// The service killed under its tunnel: its leak protection stays in the
// kernel, the next start takes the rest back and holds the protection until
// the window (which looks for the service again) has the tunnel back.
TEST_F(LeakLab, TheServiceKilledAndStartedAgain) {
  ASSERT_TRUE(StartService()) << ServiceLog();
  ConnectUdp();
  Child traffic({"/bin/bash", "-c", kTraffic});
  std::this_thread::sleep_for(500ms);
  StopService(SIGKILL);
  ASSERT_NE(Frontend().WaitFor("reconnecting", 10s), "") << Frontend().All();
  std::this_thread::sleep_for(2s);  // no service at all meanwhile
  const auto at = Clock::now();
  ASSERT_TRUE(StartService()) << ServiceLog();
  const double seconds = UntilItCarries(at);
  Figure("the service killed and started again", seconds);
  EXPECT_LE(seconds, std::chrono::duration<double>(kRecovery).count()) << ServiceLog();
  EXPECT_NE(Frontend().WaitFor("connected", kConnectTime), "") << Frontend().All();
  std::this_thread::sleep_for(1s);
  traffic.Kill();
  EXPECT_EQ(Leaks(), 0) << LeakedTo() << ServiceLog();
  DisconnectAndCompare();
}

// Over TCP, and the service's stop with the tunnel up: the machine as it was.
TEST_F(LeakLab, TheServicesStopLeavesTheMachineAsItWas) {
  ASSERT_TRUE(StartService()) << ServiceLog();
  StartConnect("connect 5 198.19.0.2 443");
  Child traffic({"/bin/bash", "-c", kTraffic});
  ASSERT_NE(Frontend().WaitFor("connected", kConnectTime), "") << Frontend().All() << ServiceLog();
  EXPECT_TRUE(Eventually([] { return Ping("10.213.3.1"); }, 5s));
  traffic.Kill();
  EXPECT_EQ(Leaks(), 0) << LeakedTo();
  frontend_.reset();
  StopService(SIGTERM);
  EXPECT_EQ(Snapshot(), before_);
}

// Kills at random moments of connects and disconnects: however often, the
// next start (or "marevod --restore") leaves the machine as it was.
// MV_GUARD_KILLS sets how many (100 for the full run; fewer by default).
TEST_F(LeakLab, RandomKillsDuringConnectAndDisconnectLeaveTheMachineAsItWas) {
  const char* wanted = std::getenv("MV_GUARD_KILLS");
  const int kills = wanted ? std::atoi(wanted) : 20;
  std::mt19937 random(static_cast<unsigned>(std::getenv("MV_GUARD_SEED") ? std::atoi(std::getenv("MV_GUARD_SEED"))
                                                                         : ::getpid()));
  std::uniform_int_distribution<int> delay(0, 1200);
  const auto start = Clock::now();
  for (int i = 0; i < kills; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(StartService({"--grace", "1"})) << ServiceLog();
    {
      Child frontend({MV_FRONTEND_BIN, Socket().string(), kUser, kPassword});
      frontend.Send(i % 3 == 2 ? "connect 5 198.19.0.2 443" : "connect 4 198.19.0.2 1194");
      std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
      if (i % 2 == 1) {
        // A kill while it goes down.
        (void)frontend.WaitFor("connected", 5s);
        frontend.Send("disconnect");
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(random) / 4));
      }
      StopService(SIGKILL);
      frontend.Kill();
    }
  }
  // The next start takes everything back (its hold of the protection ends
  // with the grace of a second), then stops.
  ASSERT_TRUE(StartService({"--grace", "1"})) << ServiceLog();
  std::this_thread::sleep_for(2s);
  StopService(SIGTERM);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("FIGURE %d random kills: %.1f s in all\n", kills, seconds);
  EXPECT_EQ(Snapshot(), before_);
  EXPECT_FALSE(fs::exists(lab_->dir / "state" / "tunnel.state"));
}

// By hand: what a killed run left is taken back by "marevod --restore", and
// the command refuses while the service runs.
TEST_F(LeakLab, RestoreByHand) {
  ASSERT_TRUE(StartService()) << ServiceLog();
  ConnectUdp();
  auto restore = [] {
    std::string out;
    const bool ok = ShellOk(std::string(MV_SERVICE_BIN) + " --restore --data-dir " + data_.string() +
                                " --state-dir " + (lab_->dir / "state").string(),
                            &out);
    return std::make_pair(ok, out);
  };
  const auto refused = restore();
  EXPECT_FALSE(refused.first);
  EXPECT_NE(refused.second.find("marevod runs"), std::string::npos) << refused.second;
  frontend_.reset();
  StopService(SIGKILL);
  EXPECT_NE(Snapshot(), before_);  // its table, the tunnel's link and routes, the resolver's settings
  const auto done = restore();
  EXPECT_TRUE(done.first) << done.second;
  EXPECT_NE(done.second.find("removing the leak protection's table"), std::string::npos) << done.second;
  EXPECT_TRUE(Eventually([] { return OpenVpnPid() == 0; }, 10s));
  EXPECT_EQ(Snapshot(), before_);
  EXPECT_NE(restore().second.find("nothing to take back"), std::string::npos);
}

}  // namespace
}  // namespace mv::lab
