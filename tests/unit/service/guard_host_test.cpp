// The tunnel host's leak protection and reconnect against an engine and a
// machine that are scripted: in which order the record, the table, the
// resolver and the engine are touched, when a dropped tunnel is tried
// again, and what the owner is told.
#include <gtest/gtest.h>

#include "host_doubles.h"
#include "service/machine.h"

namespace mv::service {
namespace {

using control::Phase;
using namespace std::chrono_literals;
using test::GoodConnect;
using test::Only;

// Records every change it is asked for, in order, in one journal it shares
// with the record's writes, so that "written before" can be seen.
class ScriptedMachine final : public Machine {
 public:
  explicit ScriptedMachine(std::vector<std::string>& journal) : journal_(journal) {}

  platform::FilterResult Filter(const std::string& script) override {
    scripts.push_back(script);
    const bool removal = script == GuardRemovalScript();
    journal_.push_back(removal ? "table removed" : "table");
    if (!filterOk) return {false, "Error: no nftables\nmore"};
    return {true, ""};
  }
  bool ResolverAvailable() override { return resolver; }
  bool SetLinkDns(const std::string& link, const std::vector<std::string>& servers) override {
    std::string line = "resolver " + link;
    for (const auto& s : servers) line += " " + s;
    journal_.push_back(line);
    return true;
  }
  bool RevertLinkDns(const std::string& link) override {
    journal_.push_back("resolver reverted " + link);
    return true;
  }
  std::vector<platform::DefaultRouteEntry> DefaultRoutes() override { return routes; }
  std::vector<platform::LinkAddress> LinkAddresses() override { return addresses; }
  bool HasHostRoute(const std::string& address) override { return hostRoutes.contains(address); }
  bool DeleteHostRoute(const std::string& address) override {
    journal_.push_back("route deleted " + address);
    return hostRoutes.erase(address) > 0;
  }
  bool ResetLink(const std::string& link) override {
    journal_.push_back("reset " + link);
    return true;
  }
  std::vector<routes::Cidr> TableNetworks(const std::string& table) override {
    journal_.push_back("read " + table);
    return {{*routes::ParseDottedQuad("1.0.1.0"), 24}};
  }
  void EndProcess(pid_t, std::uint64_t) override {}
  void DeleteSplitRoutes() override {}

  std::vector<std::string> scripts;
  bool filterOk = true;
  bool resolver = true;
  std::set<std::string> hostRoutes;
  std::vector<platform::DefaultRouteEntry> routes = {{"198.18.0.1", "eth0", 100}};
  std::vector<platform::LinkAddress> addresses = {{"eth0", "192.168.1.0/24"}, {"marevo0", "10.213.1.0/24"}};

 private:
  std::vector<std::string>& journal_;
};

constexpr PeerId kAlice = 1;
constexpr uid_t kAliceUid = 1000;

class GuardHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.reset();
    journal_.clear();
    sink_.sent.clear();
    engine_ = std::make_shared<test::ScriptedEngine>();
    machine_ = std::make_shared<ScriptedMachine>(journal_);
    HostSettings settings;
    settings.grace = 30s;
    settings.now = [this] { return now_; };
    settings.wallSeconds = [] { return std::int64_t{1700000000}; };
    settings.saveRecord = [this](const std::optional<TunnelRecord>& r) {
      if (!r) return journal_.push_back("record cleared");
      journal_.push_back(std::string("record guard=") + (r->guard ? "1" : "0") + " hold=" + (r->hold ? "1" : "0") +
                         (r->dnsLink.empty() ? "" : " dns=" + r->dnsLink) +
                         (r->serverRoute.empty() ? "" : " route=" + r->serverRoute));
    };
    settings.engineIdle = [] { return true; };
    settings.device = "marevo0";
    settings.machine = machine_;
    host_ = std::make_unique<TunnelHost>(engine_, inbox_, sink_, settings);
    host_->AddPeer(kAlice, kAliceUid);
    host_->Handle(kAlice, control::Hello{});
  }

  template <typename F>
  void Report(F report) {
    report(engine_->Window());
    inbox_.Run();
    host_->Tick();
  }
  void Connect(const control::Connect& request) {
    host_->Handle(kAlice, request);
    // The engine's connect is in the journal too.
    journal_.push_back("engine connect");
  }
  void Up() { Report([](tunnel::TunnelWindow& w) { w.OnConnected("10.213.1.77"); }); }
  void Pass(std::chrono::seconds time) {
    now_ += time;
    host_->Tick();
  }
  std::vector<std::string> TakeJournal() { return std::exchange(journal_, {}); }
  control::Phase LastPhase() {
    auto states = Only<control::State>(sink_.sent[kAlice]);
    return states.empty() ? Phase::kIdle : states.back().phase;
  }
  static control::Connect Reconnecting(int interval = 5) {
    auto c = GoodConnect();
    c.route = 0;
    c.reconnect = true;
    c.interval = interval;
    return c;
  }

  Clock::time_point now_ = Clock::time_point() + 1h;
  std::vector<std::string> journal_;
  std::shared_ptr<ScriptedMachine> machine_;
  std::shared_ptr<test::ScriptedEngine> engine_ = std::make_shared<test::ScriptedEngine>();
  Inbox inbox_{[] {}};
  test::RecordingSink sink_;
  std::unique_ptr<TunnelHost> host_;
};

// The record says a table may be there before it is; the table is there
// before the engine starts and gone before the record goes.
TEST_F(GuardHostTest, TheGuardIsUpBeforeTheTunnelStartsAndGoneAfterIt) {
  const struct Case {
    const char* what;
    int type;
    std::optional<bool> guard;
    bool guarded;
  } cases[] = {
      {"OpenVPN, by default", 4, std::nullopt, true},
      {"OpenVPN without", 4, false, false},
      {"dial-up, by default", 1, std::nullopt, false},
      {"dial-up, asked for", 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    auto request = GoodConnect();
    request.type = c.type;
    request.port = c.type == 4 ? "1194" : "";
    request.guard = c.guard;
    Connect(request);
    const std::string record = std::string("record guard=") + (c.guarded ? "1" : "0") + " hold=1" +
                               (c.type == 4 ? " route=10.213.0.1" : "");
    const std::vector<std::string> start =
        c.guarded ? std::vector<std::string>{record, "read addroute.tem", "table", "engine connect"}
                  : std::vector<std::string>{record, "engine connect"};
    EXPECT_EQ(TakeJournal(), start);
    if (c.guarded) {
      // What carries the tunnel, and split routing's addresses, may leave.
      const std::string& script = machine_->scripts.back();
      EXPECT_NE(script.find(c.type == 4 ? "ip daddr 10.213.0.1 udp dport 1194 accept" : "tcp dport 1723"),
                std::string::npos);
      EXPECT_NE(script.find("1.0.1.0-1.0.1.255"), std::string::npos);
    }
    Up();
    host_->Handle(kAlice, control::Disconnect{});
    Report([](tunnel::TunnelWindow& w) { w.OnDisconnected(); });
    std::vector<std::string> end = {"record guard=" + std::string(c.guarded ? "1" : "0") + " hold=0" +
                                    (c.type == 4 ? " route=10.213.0.1" : "")};
    if (c.type == 4) end.push_back("reset marevo0");
    if (c.guarded) end.push_back("table removed");
    end.push_back("record cleared");
    EXPECT_EQ(TakeJournal(), end);
  }
}

TEST_F(GuardHostTest, TheTunnelsResolverTakesTheQueries) {
  for (const bool resolver : {true, false}) {
    SCOPED_TRACE(resolver ? "the system resolver takes per-link settings" : "no such resolver");
    SetUp();
    machine_->resolver = resolver;
    machine_->hostRoutes.insert("10.213.0.1");  // there before: not the tunnel's
    auto request = GoodConnect();
    request.route = 0;
    Connect(request);
    TakeJournal();
    Report([](tunnel::TunnelWindow& w) { w.OnPushed({{"10.213.1.1"}, {"fd00::53"}, true}); });
    Up();
    // The table sends the queries there in any case (replaced whole).
    std::vector<std::string> pushed = {"table"};
    if (resolver) pushed.insert(pushed.end(), {"record guard=1 hold=1 dns=marevo0", "resolver marevo0 10.213.1.1 fd00::53"});
    EXPECT_EQ(TakeJournal(), pushed);
    EXPECT_NE(machine_->scripts.back().find("dnat ip to 10.213.1.1"), std::string::npos);
    EXPECT_NE(machine_->scripts.back().find("dnat ip6 to fd00::53"), std::string::npos);
    host_->Handle(kAlice, control::Disconnect{});
    Report([](tunnel::TunnelWindow& w) { w.OnDisconnected(); });
    std::vector<std::string> end = {std::string("record guard=1 hold=0") + (resolver ? " dns=marevo0" : ""),
                                    "reset marevo0"};
    if (resolver) end.push_back("resolver reverted marevo0");
    end.insert(end.end(), {"table removed", "record cleared"});
    EXPECT_EQ(TakeJournal(), end);
  }
}

TEST_F(GuardHostTest, AGuardThatCannotBeRaisedStartsNoTunnel) {
  machine_->filterOk = false;
  host_->Handle(kAlice, GoodConnect());
  EXPECT_TRUE(engine_->connects.empty());
  const auto failed = Only<control::ConnectFailed>(sink_.Take(kAlice));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].text.key, "msg_guard_failed");
  EXPECT_EQ(journal_.back(), "record cleared");
  EXPECT_FALSE(host_->Busy());
}

// The local network the table lets out is the one of the machine's links
// now, never the tunnel's own; it follows the links when they change.
TEST_F(GuardHostTest, TheLocalNetworkIsTheLinksOwnAndFollowsThem) {
  for (const bool lan : {true, false}) {
    SCOPED_TRACE(lan ? "with the local network" : "without");
    SetUp();
    auto request = GoodConnect();
    request.route = 0;
    request.lan = lan;
    Connect(request);
    Up();
    EXPECT_EQ(machine_->scripts.back().find("192.168.1.0/24") != std::string::npos, lan);
    EXPECT_EQ(machine_->scripts.back().find("10.213.1.0/24"), std::string::npos);
    const auto applied = machine_->scripts.size();
    machine_->addresses = {{"wlan0", "10.0.5.0/24"}, {"wlan0", "198.51.100.0/24"}};
    host_->OnNetworkChanged();
    if (!lan) {
      EXPECT_EQ(machine_->scripts.size(), applied);
      continue;
    }
    ASSERT_EQ(machine_->scripts.size(), applied + 1);
    EXPECT_NE(machine_->scripts.back().find("10.0.5.0/24"), std::string::npos);
    EXPECT_EQ(machine_->scripts.back().find("192.168.1.0/24"), std::string::npos);
    EXPECT_EQ(machine_->scripts.back().find("198.51.100.0/24"), std::string::npos);  // not private
    host_->OnNetworkChanged();  // nothing new: the table stays
    EXPECT_EQ(machine_->scripts.size(), applied + 1);
  }
}

// After a drop nobody asked for: one note, tries with the same values and
// credentials at growing intervals, and back to connected.
TEST_F(GuardHostTest, ADropIsTriedAgainWithTheSameValuesAtGrowingIntervals) {
  Connect(Reconnecting(5));
  Up();
  (void)sink_.Take(kAlice);
  Report([](tunnel::TunnelWindow& w) { w.OnDisconnected(); });
  auto events = sink_.Take(kAlice);
  EXPECT_EQ(Only<control::Reconnecting>(events), std::vector<control::Reconnecting>{{true}});
  EXPECT_TRUE(Only<control::Disconnected>(events).empty());
  EXPECT_EQ(Only<control::State>(events).back().phase, Phase::kReconnecting);
  EXPECT_EQ(machine_->scripts.size(), 1u);  // the table stays as it is

  // 5 s, then 10, 20, 40, 60, 60 between failing tries.
  std::size_t tries = 1;
  for (const int wait : {5, 10, 20, 40, 60, 60}) {
    SCOPED_TRACE(wait);
    Pass(std::chrono::seconds(wait - 1));
    EXPECT_EQ(engine_->connects.size(), tries);
    Pass(1s);
    ASSERT_EQ(engine_->connects.size(), ++tries);
    const auto& again = engine_->connects.back();
    EXPECT_EQ(again.serverAddress, "10.213.0.1");
    EXPECT_EQ(again.serverPort, "1194");
    EXPECT_EQ(again.credentials.userName, "alice");
    EXPECT_EQ(again.credentials.password, "pa ss");
    Report([](tunnel::TunnelWindow& w) {
      w.ReportStatus({"str_connecting"});
      w.OnConnectFailed({"str_connect_failed"});
    });
    // The tries are not the window's business: no failure, no progress.
    events = sink_.Take(kAlice);
    EXPECT_TRUE(Only<control::ConnectFailed>(events).empty());
    EXPECT_TRUE(Only<control::Status>(events).empty());
    EXPECT_TRUE(Only<control::Reconnecting>(events).empty());
  }
  Pass(60s);
  Up();
  events = sink_.Take(kAlice);
  EXPECT_EQ(Only<control::Connected>(events).size(), 1u);
  EXPECT_EQ(Only<control::State>(events).back().phase, Phase::kConnected);
  // Up for a while: the next drop starts at the interval again.
  Pass(2min);
  Report([](tunnel::TunnelWindow& w) { w.OnDisconnected(); });
  EXPECT_EQ(Only<control::Reconnecting>(sink_.Take(kAlice)).size(), 1u);
  const auto before = engine_->connects.size();
  Pass(5s);
  EXPECT_EQ(engine_->connects.size(), before + 1);
}

TEST_F(GuardHostTest, NothingIsTriedAgainOnceTheOwnerAsked) {
  const struct Case {
    const char* what;
    bool dropFirst;  // the owner disconnects while a new try waits
  } cases[] = {{"while up", false}, {"between tries", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Connect(Reconnecting());
    Up();
    if (c.dropFirst) Report([](tunnel::TunnelWindow& w) { w.OnDisconnected(); });
    (void)sink_.Take(kAlice);
    host_->Handle(kAlice, control::Disconnect{});
    if (!c.dropFirst) Report([](tunnel::TunnelWindow& w) { w.OnDisconnected(); });
    EXPECT_EQ(Only<control::Disconnected>(sink_.Take(kAlice)),
              std::vector<control::Disconnected>{{control::DownReason::kUser}});
    Pass(10min);
    EXPECT_EQ(engine_->connects.size(), 1u);
    EXPECT_EQ(machine_->scripts.back(), GuardRemovalScript());
    EXPECT_FALSE(host_->Busy());
  }
}

// Without reconnecting a dropped tunnel is still wanted: with leak
// protection nothing leaks until its owner disconnects; without, it is
// simply down.
TEST_F(GuardHostTest, WithoutReconnectingTheGuardHoldsUntilTheOwnerDisconnects) {
  for (const bool guard : {true, false}) {
    SCOPED_TRACE(guard ? "guarded" : "unguarded");
    SetUp();
    auto request = GoodConnect();
    request.guard = guard;
    Connect(request);
    Up();
    (void)sink_.Take(kAlice);
    Report([](tunnel::TunnelWindow& w) { w.OnDisconnected(); });
    auto events = sink_.Take(kAlice);
    if (!guard) {
      EXPECT_EQ(Only<control::Disconnected>(events),
                std::vector<control::Disconnected>{{control::DownReason::kDropped}});
      continue;
    }
    EXPECT_EQ(Only<control::Reconnecting>(events), std::vector<control::Reconnecting>{{false}});
    EXPECT_EQ(Only<control::State>(events).back().phase, Phase::kHeld);
    Pass(1h);
    EXPECT_EQ(engine_->connects.size(), 1u);
    EXPECT_NE(machine_->scripts.back(), GuardRemovalScript());
    host_->Handle(kAlice, control::Disconnect{});
    EXPECT_EQ(Only<control::Disconnected>(sink_.Take(kAlice)),
              std::vector<control::Disconnected>{{control::DownReason::kUser}});
    EXPECT_EQ(machine_->scripts.back(), GuardRemovalScript());
  }
}

TEST_F(GuardHostTest, OpenVpnStartingAgainByItselfIsShownAsADrop) {
  Connect(Reconnecting());
  Up();
  (void)sink_.Take(kAlice);
  Report([](tunnel::TunnelWindow& w) { w.OnReconnecting(true); });
  auto events = sink_.Take(kAlice);
  EXPECT_EQ(Only<control::Reconnecting>(events).size(), 1u);
  EXPECT_EQ(Only<control::State>(events).back().phase, Phase::kReconnecting);
  Up();
  EXPECT_EQ(LastPhase(), Phase::kConnected);
  EXPECT_EQ(engine_->connects.size(), 1u);
  EXPECT_TRUE(engine_->disconnects.empty());
}

// A move of the default route or a wake from sleep starts the tunnel again
// at once over the new way out; the tunnel's own routes are no move.
TEST_F(GuardHostTest, TheNetworkMovingOrTheMachineWakingStartsTheTunnelAgain) {
  using platform::DefaultRouteEntry;
  const DefaultRouteEntry eth{"198.18.0.1", "eth0", 100};
  const struct Case {
    const char* what;
    std::vector<DefaultRouteEntry> routes;  // after the change
    bool resume;
    bool restarts;
  } cases[] = {
      {"another link", {eth, {"198.18.2.1", "wlan0", 50}}, false, true},
      {"another gateway", {{"198.18.0.254", "eth0", 100}}, false, true},
      {"only a metric", {{"198.18.0.1", "eth0", 20}}, false, false},
      {"the tunnel's own default route", {eth, {"10.213.1.1", "marevo0", 0}}, false, false},
      {"a wake from sleep", {eth}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Connect(Reconnecting());
    Up();
    (void)sink_.Take(kAlice);
    machine_->routes = c.routes;
    c.resume ? host_->OnResumed() : host_->OnNetworkChanged();
    if (!c.restarts) {
      EXPECT_TRUE(engine_->disconnects.empty());
      EXPECT_TRUE(sink_.Take(kAlice).empty());  // the window hears nothing
      continue;
    }
    EXPECT_EQ(engine_->disconnects, std::vector<int>{4});
    EXPECT_EQ(Only<control::Reconnecting>(sink_.Take(kAlice)).size(), 1u);
    Report([](tunnel::TunnelWindow& w) { w.OnDisconnected(); });
    EXPECT_EQ(engine_->connects.size(), 2u);  // at once, no wait
    Up();
    EXPECT_EQ(LastPhase(), Phase::kConnected);
  }
}

// With no way out at all the tunnel carries nothing: the window hears so at
// once, and the next try waits for the network, which starts it at once.
TEST_F(GuardHostTest, WithoutADefaultRouteTheTunnelWaitsForTheNetwork) {
  Connect(Reconnecting());
  Up();
  (void)sink_.Take(kAlice);
  machine_->routes.clear();
  host_->OnNetworkChanged();
  EXPECT_EQ(LastPhase(), Phase::kReconnecting);
  EXPECT_EQ(engine_->disconnects.size(), 1u);
  Report([](tunnel::TunnelWindow& w) { w.OnDisconnected(); });
  Pass(10min);
  EXPECT_EQ(engine_->connects.size(), 1u);
  machine_->routes = {{"198.18.0.1", "eth0", 100}};
  host_->OnNetworkChanged();
  EXPECT_EQ(engine_->connects.size(), 2u);
}

// After a crash the table of the run before stays while its owner may come
// back; a new tunnel replaces it without a moment between, or it goes at
// the end of the grace.
TEST_F(GuardHostTest, AHeldGuardStaysForTheGraceOrUntilANewTunnelReplacesIt) {
  TunnelRecord left;
  left.owner = kAliceUid;
  left.type = 4;
  left.guard = left.hold = true;
  for (const bool comesBack : {true, false}) {
    SCOPED_TRACE(comesBack ? "the owner comes back" : "nobody comes back");
    SetUp();
    host_->HoldGuard(left);
    EXPECT_TRUE(host_->Busy());
    EXPECT_EQ(TakeJournal(), std::vector<std::string>{"record guard=1 hold=0"});
    Pass(29s);
    if (comesBack) {
      Connect(GoodConnect());
      const auto journal = TakeJournal();
      EXPECT_EQ(std::count(journal.begin(), journal.end(), "table removed"), 0);
      EXPECT_EQ(std::count(journal.begin(), journal.end(), "table"), 1);
      Pass(10s);
      EXPECT_EQ(std::count(journal_.begin(), journal_.end(), "table removed"), 0);
      continue;
    }
    EXPECT_TRUE(journal_.empty());
    Pass(1s);
    EXPECT_EQ(TakeJournal(), (std::vector<std::string>{"table removed", "record cleared"}));
    EXPECT_FALSE(host_->Busy());
  }
}

}  // namespace
}  // namespace mv::service
