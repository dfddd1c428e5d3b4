// The service's tunnel and its owner: who may do what, who hears what, the
// grace after a window went, and the record of what a tunnel changed.
#include <gtest/gtest.h>

#include <map>

#include "host_doubles.h"
#include "service/tunnel_host.h"

namespace mv::service {
namespace {

using control::Event;
using control::Phase;
using control::RefusalReason;
using test::GoodConnect;
using test::Only;
using test::RecordingSink;
using test::ScriptedEngine;

// Peer ids are connections and uids are users. kAliceToo is a second connection with Alice's uid,
// showing that ownership follows the uid. kRoot is added with uid 0.
constexpr PeerId kAlice = 1, kBob = 2, kRoot = 3, kAliceToo = 4;
constexpr uid_t kAliceUid = 1000, kBobUid = 1001;

// Each test builds a TunnelHost over a ScriptedEngine, an Inbox drained by hand and a
// RecordingSink. The settings callbacks read the fixture's fields, so a test steers time, the
// OpenVPN process, engine idleness and the traffic counts just by assigning them.
class HostTest : public ::testing::Test {
 protected:
  // The grace test calls SetUp again for each case, so the old host is destroyed first, before the
  // engine it was built over is replaced and the recorded events and records are cleared.
  void SetUp() override {
    host_.reset();
    engine_ = std::make_shared<ScriptedEngine>();
    sink_.sent.clear();
    saved_.clear();
    HostSettings settings;
    settings.grace = std::chrono::seconds(30);
    // Time only moves when a test adds to now_ and then calls Tick.
    settings.now = [this] { return now_; };
    settings.wallSeconds = [] { return std::int64_t{1700000000}; };
    // Every save is kept in order. A nullopt means the record was removed.
    settings.saveRecord = [this](const std::optional<TunnelRecord>& r) { saved_.push_back(r); };
    settings.openVpnProcess = [this]() -> std::optional<std::pair<pid_t, std::uint64_t>> { return process_; };
    settings.engineIdle = [this] { return engineIdle_; };
    settings.device = "marevo0";
    // Only marevo0 has counts; any other device gets nullopt.
    settings.traffic = [this](const std::string& device) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
      if (device != "marevo0") return std::nullopt;
      return traffic_;
    };
    host_ = std::make_unique<TunnelHost>(engine_, inbox_, sink_, settings);
    host_->AddPeer(kAlice, kAliceUid);
    host_->AddPeer(kBob, kBobUid);
    host_->AddPeer(kRoot, 0);
  }

  // What the engine's workers report, as the service's thread takes it.
  template <typename F>
  void Report(F report) {
    // Window() dereferences what the host gave SetWindow. Reports from it are queued, so nothing
    // reaches peers until Run drains the inbox, and Tick then lets the host act on time and polled
    // state.
    report(engine_->Window());
    inbox_.Run();
    host_->Tick();
  }
  void Ask(PeerId peer, const control::Request& request) { host_->Handle(peer, request); }
  // ASSERT_EQ inside a helper only returns from the helper, so callers keep running after a
  // failure. The engine's connects must be empty before this call, which is why the down-reason
  // test clears them.
  void ConnectAsAlice() {
    Ask(kAlice, control::Hello{});
    Ask(kAlice, GoodConnect());
    ASSERT_EQ(engine_->connects.size(), 1u);
  }

  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
  // The wake callback does nothing, since the tests drain the inbox themselves.
  Inbox inbox_{[] {}};
  RecordingSink sink_;
  std::vector<std::optional<TunnelRecord>> saved_;
  std::optional<std::pair<pid_t, std::uint64_t>> process_;
  bool engineIdle_ = true;
  // These are the counts the byte-count test expects once the tunnel is up.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> traffic_ = std::make_pair(1500u, 300u);
  std::unique_ptr<TunnelHost> host_;
};

TEST_F(HostTest, ATunnelIsItsOwnersAndRootsOnly) {
  Ask(kAlice, control::Hello{});
  auto first = Only<control::State>(sink_.Take(kAlice));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].phase, Phase::kIdle);
  EXPECT_EQ(first[0].owner, control::Owner::kNone);

  Ask(kAlice, GoodConnect());
  ASSERT_EQ(engine_->connects.size(), 1u);
  const auto& request = engine_->connects[0];
  EXPECT_EQ(request.connectionType, 4);
  EXPECT_EQ(request.routeMode, 1);
  EXPECT_EQ(request.serverAddress, "10.213.0.1");
  EXPECT_EQ(request.serverPort, "1194");
  // The region is sent as the number 1 and reaches the engine as this name text.
  EXPECT_EQ(request.serverRegion, "日本");
  EXPECT_EQ(request.credentials.userName, "alice");
  EXPECT_EQ(request.credentials.password, "pa ss");
  auto mine = Only<control::State>(sink_.Take(kAlice));
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].phase, Phase::kConnecting);
  EXPECT_EQ(mine[0].owner, control::Owner::kYou);
  EXPECT_EQ(mine[0].address, "10.213.0.1");

  // Bob learns that a tunnel of someone else is there, and nothing more.
  Ask(kBob, control::Hello{});
  auto bobs = Only<control::State>(sink_.Take(kBob));
  ASSERT_EQ(bobs.size(), 1u);
  EXPECT_EQ(bobs[0].owner, control::Owner::kOther);
  EXPECT_EQ(bobs[0].phase, Phase::kConnecting);
  EXPECT_EQ(bobs[0].address, "");
  EXPECT_EQ(bobs[0].port, "");
  // Root says hello so that it is among the listeners. Its State is dropped because only the later
  // Status is checked.
  Ask(kRoot, control::Hello{});
  (void)sink_.Take(kRoot);

  // The status goes to the owner and to root, but not to Bob, even though Bob said hello.
  Report([](tunnel::TunnelWindow& w) { w.ReportStatus({"str_connecting"}); });
  EXPECT_EQ(Only<control::Status>(sink_.Take(kAlice)).size(), 1u);
  EXPECT_EQ(Only<control::Status>(sink_.Take(kRoot)).size(), 1u);
  EXPECT_TRUE(sink_.Take(kBob).empty());

  // The connect is refused as busy because a tunnel exists, and the disconnect as not allowed
  // because the tunnel is not Bob's. Neither reaches the engine.
  Ask(kBob, GoodConnect());
  Ask(kBob, control::Disconnect{});
  const auto refusals = Only<control::Refused>(sink_.Take(kBob));
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0], (control::Refused{"connect", RefusalReason::kBusy}));
  EXPECT_EQ(refusals[1], (control::Refused{"disconnect", RefusalReason::kNotAllowed}));
  EXPECT_EQ(engine_->connects.size(), 1u);
  EXPECT_TRUE(engine_->disconnects.empty());

  // Root may take anyone's tunnel down.
  Ask(kRoot, control::Disconnect{});
  // The engine is told the tunnel's type, which is 4 from GoodConnect.
  EXPECT_EQ(engine_->disconnects, std::vector<int>{4});
  // Only the owner hears of the failure. The tunnel is then free, so Bob's connect becomes the
  // engine's second request.
  Report([](tunnel::TunnelWindow& w) { w.OnConnectFailed({"str_connect_failed"}); });
  const auto failed = Only<control::ConnectFailed>(sink_.Take(kAlice));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].text.key, "str_connect_failed");
  EXPECT_TRUE(sink_.Take(kBob).empty());
  // Once it is gone, Bob may have his own.
  Ask(kBob, GoodConnect());
  EXPECT_EQ(engine_->connects.size(), 2u);
}

// The values go into files and command lines run as root: whatever a peer's
// parser let through is checked once more.
// The byte counts of an OpenVPN tunnel that is up, for its owner and root
// alone, asked again with every hello.
TEST_F(HostTest, ByteCountsAreTheOwnersWhileTheTunnelIsUp) {
  // Each hello answers with a fresh State whose counts are read at that moment. If no State comes
  // back, the default State has empty counts.
  auto stateFor = [this](PeerId peer) {
    Ask(peer, control::Hello{});
    const auto states = Only<control::State>(sink_.Take(peer));
    return states.empty() ? control::State{} : states.back();
  };
  ConnectAsAlice();
  EXPECT_FALSE(stateFor(kAlice).bytesIn) << "counted before the tunnel is up";
  Report([](tunnel::TunnelWindow& w) { w.OnConnected("10.8.0.6"); });
  const auto alices = stateFor(kAlice);
  EXPECT_EQ(alices.bytesIn, 1500u);
  EXPECT_EQ(alices.bytesOut, 300u);
  EXPECT_EQ(stateFor(kRoot).bytesIn, 1500u);
  const auto bobs = stateFor(kBob);
  EXPECT_FALSE(bobs.bytesIn);
  EXPECT_FALSE(bobs.bytesOut);
  // The counts are read again on every hello. A device that cannot be counted gives no count
  // rather than zero.
  traffic_ = std::make_pair(9000u, 800u);
  EXPECT_EQ(stateFor(kAlice).bytesIn, 9000u);
  traffic_.reset();
  EXPECT_FALSE(stateFor(kAlice).bytesIn) << "a device the system cannot count";
  // Nonzero counts are put back, so the empty result after the disconnect comes from the tunnel
  // being down, not from the device.
  traffic_ = std::make_pair(1u, 1u);

  Ask(kAlice, control::Disconnect{});
  Report([](tunnel::TunnelWindow& w) { w.OnDisconnected(); });
  EXPECT_FALSE(stateFor(kAlice).bytesIn) << "counted after the tunnel is down";

  // A dial-up link is not on the OpenVPN device: nothing to say.
  auto pptp = GoodConnect();
  pptp.type = 1;
  pptp.port.clear();
  Ask(kAlice, pptp);
  Report([](tunnel::TunnelWindow& w) { w.OnConnected("10.9.0.2"); });
  EXPECT_FALSE(stateFor(kAlice).bytesIn);
}

TEST_F(HostTest, ConnectValuesAreCheckedAgain) {
  struct Case {
    const char* what;
    std::function<void(control::Connect&)> spoil;
  } cases[] = {
      {"unknown type", [](control::Connect& c) { c.type = 2; }},
      {"route mode", [](control::Connect& c) { c.route = 3; }},
      {"region", [](control::Connect& c) { c.region = 8; }},
      {"address with more", [](control::Connect& c) { c.address = "10.0.0.1 up /bin/sh"; }},
      {"address", [](control::Connect& c) { c.address = "10.0.0.256"; }},
      {"OpenVPN without a port", [](control::Connect& c) { c.port = ""; }},
      {"port", [](control::Connect& c) { c.port = "65536"; }},
      {"a port for PPTP", [](control::Connect& c) { c.type = 1; }},
      {"no user", [](control::Connect& c) { c.user = ""; }},
  };
  // The hello's State is taken first, so each case sees only its own event.
  Ask(kAlice, control::Hello{});
  (void)sink_.Take(kAlice);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto request = GoodConnect();
    c.spoil(request);
    Ask(kAlice, request);
    const auto events = sink_.Take(kAlice);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<control::Refused>(events[0]), (control::Refused{"connect", RefusalReason::kBadValue}));
  }
  EXPECT_TRUE(engine_->connects.empty());
  EXPECT_TRUE(saved_.empty());
}

// A disconnect the owner did not ask for is kDropped; one after the owner's Disconnect is kUser.
// Both end in an idle State with no owner, and the Connected event and State both carry the framed
// IP.
TEST_F(HostTest, TheOwnerHearsHowItsTunnelWentDown) {
  struct Case {
    const char* what;
    bool userAsks;
    control::DownReason reason;
  } cases[] = {{"dropped", false, control::DownReason::kDropped}, {"asked for", true, control::DownReason::kUser}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared because ConnectAsAlice asserts exactly one request.
    engine_->connects.clear();
    ConnectAsAlice();
    Report([](tunnel::TunnelWindow& w) { w.OnConnected("10.213.1.77"); });
    auto events = sink_.Take(kAlice);
    ASSERT_EQ(Only<control::Connected>(events).size(), 1u);
    EXPECT_EQ(Only<control::Connected>(events)[0].framedIp, "10.213.1.77");
    const auto up = Only<control::State>(events);
    ASSERT_FALSE(up.empty());
    EXPECT_EQ(up.back().phase, Phase::kConnected);
    EXPECT_EQ(up.back().framedIp, "10.213.1.77");
    if (c.userAsks) Ask(kAlice, control::Disconnect{});
    Report([](tunnel::TunnelWindow& w) { w.OnDisconnected(); });
    events = sink_.Take(kAlice);
    const auto down = Only<control::Disconnected>(events);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].reason, c.reason);
    const auto after = Only<control::State>(events);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back().phase, Phase::kIdle);
    EXPECT_EQ(after.back().owner, control::Owner::kNone);
  }
}

// Removing the owner's last peer without a Detach starts the 30-second grace. At 29 seconds
// nothing has happened, and at 31 seconds the tunnel is taken down. A Detach, another peer with
// the same uid, or a return within the grace keeps it up. In the return case a total of 51 seconds
// pass and the tunnel still stands, so the return ends the grace.
TEST_F(HostTest, AWindowThatGoesWithoutLeavingLeavesTheTunnelForTheGraceOnly) {
  struct Case {
    const char* what;
    bool detach;            // the peer said it leaves the tunnel on purpose
    bool secondWindow;      // another peer of the owner stays
    bool comesBack;         // the owner says hello again within the grace
    bool takenDown;
  } cases[] = {
      {"nobody comes back", false, false, false, true},
      {"the user comes back", false, false, true, false},
      {"left on purpose", true, false, false, false},
      {"another window of the user stays", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ConnectAsAlice();
    Report([](tunnel::TunnelWindow& w) { w.OnConnected("10.213.1.77"); });
    if (c.secondWindow) {
      host_->AddPeer(kAliceToo, kAliceUid);
      Ask(kAliceToo, control::Hello{});
    }
    if (c.detach) Ask(kAlice, control::Detach{});
    host_->RemovePeer(kAlice);
    if (c.comesBack) {
      now_ += std::chrono::seconds(20);
      host_->Tick();
      host_->AddPeer(kAliceToo, kAliceUid);
      Ask(kAliceToo, control::Hello{});
      const auto back = Only<control::State>(sink_.Take(kAliceToo));
      ASSERT_EQ(back.size(), 1u);
      EXPECT_EQ(back[0].owner, control::Owner::kYou);
      EXPECT_EQ(back[0].phase, Phase::kConnected);
    }
    // 29 seconds stays inside the 30-second grace, and the next 2 seconds pass it.
    now_ += std::chrono::seconds(29);
    host_->Tick();
    EXPECT_TRUE(engine_->disconnects.empty());
    now_ += std::chrono::seconds(2);
    host_->Tick();
    EXPECT_EQ(engine_->disconnects.size(), c.takenDown ? 1u : 0u);
  }
}

// The record is saved when the connect is accepted. It is saved again when the OpenVPN process
// appears, then once more with hold cleared when the tunnel goes down, and it becomes nullopt only
// once the engine is idle. Until then Busy stays true.
TEST_F(HostTest, TheRecordIsWrittenFirstAndGoesOnceEverythingIsTakenBack) {
  ConnectAsAlice();
  ASSERT_EQ(saved_.size(), 1u);
  ASSERT_TRUE(saved_[0]);
  TunnelRecord first;
  first.owner = kAliceUid;
  first.type = 4;
  first.route = 1;
  first.routesBefore = true;
  first.device = "marevo0";
  first.hold = true;  // wanted: a crash keeps its leak protection for the grace
  EXPECT_EQ(*saved_[0], first);
  // Once OpenVPN runs, its id and start name it.
  process_ = std::make_pair(pid_t{4242}, std::uint64_t{777});
  // The process is only noticed when Tick polls for it.
  host_->Tick();
  ASSERT_EQ(saved_.size(), 2u);
  EXPECT_EQ(saved_[1]->openVpnPid, 4242);
  EXPECT_EQ(saved_[1]->openVpnStart, 777u);
  // Down, but the engine still deletes the routes of mode 1: kept, no
  // longer wanted.
  engineIdle_ = false;
  Report([](tunnel::TunnelWindow& w) { w.OnDisconnected(); });
  ASSERT_EQ(saved_.size(), 3u);
  EXPECT_FALSE(saved_[2]->hold);
  EXPECT_TRUE(host_->Busy());
  // Once the engine is idle, the next Tick removes the record and frees the host.
  engineIdle_ = true;
  host_->Tick();
  ASSERT_EQ(saved_.size(), 4u);
  EXPECT_EQ(saved_[3], std::nullopt);
  EXPECT_FALSE(host_->Busy());
}

// Bob's adapter removal runs because no tunnel exists, and while it runs Alice's connect is
// refused as busy. Only the asker hears the removal's statuses, followed by TapRemoved once the
// success status comes.
TEST_F(HostTest, AdapterRemovalIsForWhoAskedAndNeverUnderATunnel) {
  Ask(kBob, control::RemoveTap{});
  EXPECT_EQ(engine_->tapRemovals, 1);
  Ask(kAlice, GoodConnect());  // one thing at a time
  EXPECT_EQ(Only<control::Refused>(sink_.Take(kAlice)), (std::vector<control::Refused>{{"connect", RefusalReason::kBusy}}));
  Report([](tunnel::TunnelWindow& w) { w.ReportStatus({"str_tap_uninstalling", "64bit"}); });
  Report([](tunnel::TunnelWindow& w) { w.ReportStatus({"str_tap_uninstallok"}); });
  const auto bobs = sink_.Take(kBob);
  EXPECT_EQ(Only<control::Status>(bobs).size(), 2u);
  EXPECT_EQ(Only<control::TapRemoved>(bobs),
            (std::vector<control::TapRemoved>{{control::TapRemoval::kRemoved}}));
  EXPECT_TRUE(sink_.Take(kAlice).empty());

  // After the success status the removal is over, so a connect passes again. A removal under the
  // tunnel is then refused without calling the engine.
  ConnectAsAlice();
  Ask(kBob, control::RemoveTap{});
  EXPECT_EQ(Only<control::Refused>(sink_.Take(kBob)),
            (std::vector<control::Refused>{{"remove-tap", RefusalReason::kBusy}}));
  EXPECT_EQ(engine_->tapRemovals, 1);
}

TEST_F(HostTest, IpsecPolicyAndDnsFlush) {
  // Setting the policy is answered with a State showing it.
  Ask(kAlice, control::SetIpsec{true});
  auto states = Only<control::State>(sink_.Take(kAlice));
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states[0].ipsec);
  // When the engine cannot write the value, the request is refused as failed and the earlier value
  // 1 stays.
  engine_->ipsecWritable = false;
  Ask(kAlice, control::SetIpsec{false});
  EXPECT_EQ(Only<control::Refused>(sink_.Take(kAlice)),
            (std::vector<control::Refused>{{"set-ipsec", RefusalReason::kFailed}}));
  EXPECT_EQ(engine_->ipsec, 1);
  // The engine's flush result reaches the peer unchanged.
  engine_->dnsResult = 2;
  Ask(kAlice, control::FlushDns{});
  EXPECT_EQ(Only<control::DnsFlushed>(sink_.Take(kAlice)), (std::vector<control::DnsFlushed>{{2}}));
}

// Message-box texts become Notice and log lines become LogLine, both for the tunnel's owner only.
// Both pass through the inbox, so Run is needed before anything arrives.
TEST_F(HostTest, NoticesAndLogLinesGoToTheOwner) {
  ConnectAsAlice();
  (void)sink_.Take(kAlice);
  engine_->Box({"msg_no_route_file", "china.tem"});
  host_->PostLogLine("addroute.tem: not started yet");
  inbox_.Run();
  const auto events = sink_.Take(kAlice);
  EXPECT_EQ(Only<control::Notice>(events),
            (std::vector<control::Notice>{{control::Text{"msg_no_route_file", "china.tem", 0}}}));
  EXPECT_EQ(Only<control::LogLine>(events), (std::vector<control::LogLine>{{"addroute.tem: not started yet"}}));
  EXPECT_TRUE(sink_.Take(kBob).empty());
}

// Reports that were on their way when the host went are dropped.
TEST_F(HostTest, ReportsAfterTheHostIsGoneAreDropped) {
  ConnectAsAlice();
  (void)sink_.Take(kAlice);
  // OnConnected is called directly rather than through Report, so it is only queued when the host
  // is destroyed.
  engine_->Window().OnConnected("10.0.0.1");
  host_.reset();
  inbox_.Run();
  EXPECT_TRUE(sink_.Take(kAlice).empty());
}

}  // namespace
}  // namespace mv::service
