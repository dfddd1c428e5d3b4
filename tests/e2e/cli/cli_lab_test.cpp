// marevo-cli with everything real, in the tunnel lab: marevo-service on the
// client side's loopback, marevod as root, a real OpenVPN server across the
// lab's wire, the command line as ordinary users in the service's group (and
// one outside it), and a second peer of the same user standing in for the
// window (mv_control_peer, speaking the window's protocol lines).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "backend.h"
#include "cli_runner.h"
#include "lab.h"
#include "unit/net/service_fixture.h"

namespace mv::test {
namespace {

using namespace std::chrono_literals;
using lab::Eventually;
using lab::Shell;
using lab::ShellOk;

constexpr gid_t kGroup = 60100;
constexpr uid_t kAlice = 60021, kBob = 60022, kStranger = 60023;

// The lab's OpenVPN server checks lab::kUser and lab::kPassword; "mallory"
// is an account of the back end that the VPN server does not know.
std::string Data(const std::string& serverIp) {
  return "[service]\nrefuse_message=wrong user name or password\n"
         "[account " + std::string(lab::kUser) + "]\npassword=" + lab::kPassword +
         "\nsrvname=VIP\nsrvtype=vipTraffic\nnotifyinterval=0\nservers=*\n"
         "[account bob]\npassword=bob\nsrvtype=vipTraffic\nnotifyinterval=0\nservers=*\n"
         "[account mallory]\npassword=mallory\nsrvtype=vipTraffic\nnotifyinterval=0\nservers=*\n"
         "[server lab]\nregion=Mars\nname=lab\naddress=" + serverIp +
         "\ndescription=the lab's server\navailability=1\nload=10\ncapacity=100\nudp_port=1194\ntcp_port=1194\n"
         "[server silent]\nregion=Mars\nname=silent\naddress=10.213.0.99\ndescription=nobody\navailability=1\n"
         "load=10\ncapacity=100\nudp_port=1194\ntcp_port=1194\n"
         "[release]\nfolder=release\nmainUpdate={host}/version.ini\ndownloadURL={host}/release\n"
         "loginURL={host}/windows.php\nsite={host}\nadURL={host}\n[release.UPDATE]\nmarevo=1.1.2.1231\n";
}

class CliLab : public ::testing::Test {
 protected:
  void SetUp() override {
    lab_ = lab::Lab::FromEnvironment();
    if (!lab_) GTEST_SKIP() << "not in a lab (run through run_in_lab.sh)";
    server_ = std::make_unique<lab::OpenVpnServer>(*lab_, lab::OpenVpnServer::Options{});
    ASSERT_TRUE(server_->Ready()) << server_->Log();
    backEnd_ = std::make_unique<ServiceProcess>(Data(lab_->serverIp));

    const fs::path dir = lab_->dir / ("cli-" + std::to_string(++runs_));
    data_ = dir / "data";
    lab::MakeProgramFolder(*lab_, MV_BIN_DIR, data_);
    // The dial-up phonebook's template, for the PPTP connects.
    fs::create_directories(data_ / "config");
    fs::copy_file(fs::path(MV_BIN_DIR) / "config" / "template.dll", data_ / "config" / "template.dll");
    // The users pass through the lab's folders to their homes and the socket.
    for (const fs::path& d : {lab_->dir, dir}) {
      fs::create_directories(d);
      fs::permissions(d, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    fs::create_directories(dir / "run");
    socket_ = dir / "run" / "control.sock";
    state_ = dir / "state";
    log_ = dir / "marevod.log";
    ASSERT_TRUE(StartService()) << lab::ReadText(log_);

    alice_ = std::make_unique<CliUser>(kAlice, dir / "alice", std::vector<gid_t>{kGroup});
    bob_ = std::make_unique<CliUser>(kBob, dir / "bob", std::vector<gid_t>{kGroup});
    stranger_ = std::make_unique<CliUser>(kStranger, dir / "stranger");
    for (const auto* user : {alice_.get(), bob_.get(), stranger_.get()}) {
      user->Put("config/version.ini",
                "[URL]\nmainUpdate=" + service::ScrambleAddress(backEnd_->Url("/version.ini")) +
                    "\nloginURL=" + service::ScrambleAddress(backEnd_->Url("/windows.php")) + "\n");
    }
  }

  void TearDown() override {
    lab::StopProcess(service_, SIGTERM);
    Shell("ip link del marevo0 2>/dev/null");
  }

  bool StartService() {
    service_ = lab::StartListening(MV_DAEMON_BIN,
                                   {"marevod", "--socket", socket_.string(), "--group", std::to_string(kGroup),
                                    "--data-dir", data_.string(), "--state-dir", state_.string(), "--grace", "2"},
                                   log_);
    return service_ != nullptr;
  }

  CliOutcome Cli(const CliUser& user, const std::vector<std::string>& args, const std::string& input = "") const {
    return user.Run(MV_CLI_BIN, args, input, {{"MAREVO_CONTROL_SOCKET", socket_.string()}});
  }
  std::unique_ptr<CliUser::Background> StartCli(const CliUser& user, const std::vector<std::string>& args) const {
    return user.Start(MV_CLI_BIN, args, {{"MAREVO_CONTROL_SOCKET", socket_.string()}});
  }
  // A second front end of the user, speaking the window's lines.
  std::unique_ptr<CliUser::Background> Window(const CliUser& user) const {
    return user.Start(MV_PEER_BIN, {socket_.string()});
  }
  std::string ConnectLine() const {
    std::string password;
    for (const unsigned char c : std::string(lab::kPassword)) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      password += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : hex;
    }
    return "connect type=4 route=0 address=" + lab_->serverIp + " port=1194 region=7 user=" + lab::kUser +
           " password=" + password;
  }

  void LogIn(const CliUser& user, const std::string& name, const std::string& password) const {
    const auto run = Cli(user, {"login", "--user", name, "--remember"}, password + "\n");
    ASSERT_EQ(run.code, 0) << run.err;
  }
  nlohmann::json StatusOf(const CliUser& user) const {
    const auto run = Cli(user, {"status", "--json"});
    EXPECT_EQ(run.code, 0) << run.err;
    return nlohmann::json::parse(run.out, nullptr, false);
  }

  int OpenVpnClients() const {
    return std::stoi(Shell("pgrep -c -f '[o]penvpn --config client.ovpn --management " + state_.string() + "' || true"));
  }
  static bool PingThroughTunnel() { return ShellOk("fping -q -c 2 -t 1000 10.213.1.1"); }
  bool TunnelGone() const {
    return Eventually([this] { return OpenVpnClients() == 0 && Shell("ip -4 -o addr show dev marevo0 2>/dev/null").empty(); },
                      15s);
  }

  std::optional<lab::Lab> lab_;
  std::unique_ptr<lab::OpenVpnServer> server_;
  std::unique_ptr<ServiceProcess> backEnd_;
  fs::path data_, socket_, state_, log_;
  std::unique_ptr<platform::Process> service_;
  std::unique_ptr<CliUser> alice_, bob_, stranger_;
  inline static int runs_ = 0;
};

TEST_F(CliLab, ConnectWaitPingStatusAndDisconnect) {
  LogIn(*alice_, lab::kUser, lab::kPassword);

  // Latencies through the service: a user may not open ICMP sockets here.
  const auto pinged = Cli(*alice_, {"servers", "--ping", "--json"});
  ASSERT_EQ(pinged.code, 0) << pinged.err;
  const auto list = nlohmann::json::parse(pinged.out);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_GE(list[0]["latency_ms"].get<int>(), 0) << pinged.out;
  EXPECT_EQ(list[1]["latency_ms"], -1) << pinged.out;

  const auto up = Cli(*alice_, {"connect", "lab", "--type", "udp", "--wait"});
  ASSERT_EQ(up.code, 0) << up.out << up.err << lab::ReadText(log_);
  EXPECT_NE(up.out.find("Connecting to lab (" + lab_->serverIp + ", OpenVPN-UDP)..."), std::string::npos) << up.out;
  EXPECT_NE(up.out.find("[lab]Connected"), std::string::npos) << up.out;
  EXPECT_NE(up.out.find("Tunnel address: 10.213.1.77"), std::string::npos) << up.out;
  EXPECT_TRUE(PingThroughTunnel());
  // The command line left with "detach": the tunnel outlives the grace.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(OpenVpnClients(), 1) << lab::ReadText(log_);
  EXPECT_TRUE(PingThroughTunnel());

  const auto status = StatusOf(*alice_);
  EXPECT_EQ(status["state"], "connected") << status;
  EXPECT_EQ(status["owner"], "you");
  EXPECT_EQ(status["server"], "lab");
  EXPECT_EQ(status["address"], lab_->serverIp);
  EXPECT_EQ(status["type"], "udp");
  EXPECT_EQ(status["route"], "all");
  EXPECT_EQ(status["tunnel_address"], "10.213.1.77");
  EXPECT_GT(status["since"].get<std::int64_t>(), 0);
  EXPECT_GT(status["bytes_in"].get<std::uint64_t>(), 0u) << "the pings came back through it";
  EXPECT_GT(status["bytes_out"].get<std::uint64_t>(), 0u);
  const auto text = Cli(*alice_, {"status"});
  EXPECT_NE(text.out.find("Tunnel address:  10.213.1.77"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Received:"), std::string::npos) << text.out;

  // Another user sees a tunnel and no more, and may neither add nor end one.
  LogIn(*bob_, "bob", "bob");
  const auto bobs = StatusOf(*bob_);
  EXPECT_EQ(bobs["owner"], "other");
  EXPECT_TRUE(bobs["address"].is_null()) << bobs;
  EXPECT_EQ(Cli(*bob_, {"connect", "lab", "--type", "udp"}).code, 10);
  const auto bobEnds = Cli(*bob_, {"disconnect"});
  EXPECT_EQ(bobEnds.code, 10) << bobEnds.err;
  EXPECT_EQ(OpenVpnClients(), 1);
  // Outside the service's group, the service is not there for the user.
  const auto stranger = Cli(*stranger_, {"status"});
  EXPECT_EQ(stranger.code, 6);
  EXPECT_NE(stranger.err.find("adduser"), std::string::npos) << stranger.err;
  // A second connect of the owner is refused before it is sent.
  EXPECT_EQ(Cli(*alice_, {"connect", "lab", "--type", "udp"}).code, 10);

  const auto down = Cli(*alice_, {"disconnect"});
  EXPECT_EQ(down.code, 0) << down.err;
  EXPECT_NE(down.out.find("Disconnected"), std::string::npos) << down.out;
  EXPECT_TRUE(TunnelGone());
  EXPECT_EQ(StatusOf(*alice_)["state"], "idle");
  EXPECT_EQ(Cli(*alice_, {"disconnect"}).code, 0) << "nothing up is nothing to do";
}

TEST_F(CliLab, TheWindowAndTheCommandLineSeeTheSameTunnel) {
  LogIn(*alice_, lab::kUser, lab::kPassword);
  auto window = Window(*alice_);
  window->Send("hello version=1");
  ASSERT_NE(window->WaitFor("state phase=idle"), "");

  // Up from the command line (without waiting), down from the window.
  const auto started = Cli(*alice_, {"connect", "lab", "--type", "udp"});
  ASSERT_EQ(started.code, 0) << started.err;
  EXPECT_NE(started.out.find("marevo-cli status"), std::string::npos) << started.out;
  ASSERT_NE(window->WaitFor("connected framed-ip=10.213.1.77", 30s), "") << window->Out() << lab::ReadText(log_);
  window->Send("hello version=1");
  EXPECT_NE(window->WaitFor("state phase=connected owner=you type=4").find("address=" + lab_->serverIp),
            std::string::npos);
  window->Send("disconnect");
  EXPECT_EQ(window->WaitFor("disconnected", 30s), "disconnected reason=user");
  EXPECT_EQ(StatusOf(*alice_)["state"], "idle");

  // Up from the window, seen and taken down from the command line.
  window->Send(ConnectLine());
  ASSERT_NE(window->WaitFor("connected framed-ip=", 30s), "") << lab::ReadText(log_);
  const auto seen = StatusOf(*alice_);
  EXPECT_EQ(seen["state"], "connected");
  EXPECT_EQ(seen["owner"], "you");
  EXPECT_EQ(seen["server"], "lab");
  EXPECT_EQ(Cli(*alice_, {"disconnect"}).code, 0);
  EXPECT_EQ(window->WaitFor("disconnected", 30s), "disconnected reason=user");
  EXPECT_TRUE(TunnelGone());
}

TEST_F(CliLab, WatchingAndStoppingLeaveTheRightTunnels) {
  LogIn(*alice_, lab::kUser, lab::kPassword);
  // A watch sees the tunnel come up; stopped, it leaves the tunnel up.
  auto watch = StartCli(*alice_, {"status", "--watch", "--json"});
  ASSERT_NE(watch->WaitFor("{\"state\":\"idle\""), "") << watch->Out();
  ASSERT_EQ(Cli(*alice_, {"connect", "lab", "--type", "udp", "--wait"}).code, 0) << lab::ReadText(log_);
  EXPECT_NE(watch->WaitFor("{\"state\":\"connected\""), "") << watch->Out();
  // The counts are asked for again while it watches.
  ASSERT_TRUE(PingThroughTunnel());
  std::this_thread::sleep_for(1500ms);
  const auto stopped = watch->Stop(SIGINT);
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  std::uint64_t most = 0;
  for (std::size_t at = 0, nl; (nl = stopped.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    const auto line = nlohmann::json::parse(stopped.out.substr(at, nl - at), nullptr, false);
    if (line.is_object() && line["bytes_in"].is_number()) most = std::max(most, line["bytes_in"].get<std::uint64_t>());
  }
  EXPECT_GT(most, 0u) << stopped.out;
  std::this_thread::sleep_for(3s);  // past the grace
  EXPECT_EQ(OpenVpnClients(), 1) << lab::ReadText(log_);
  ASSERT_EQ(Cli(*alice_, {"disconnect"}).code, 0);
  ASSERT_TRUE(TunnelGone());

  // A connect waited for and stopped (Ctrl+C) is taken back.
  std::string why;
  ASSERT_TRUE(server_->CutOff(&why)) << why;
  auto connecting = StartCli(*alice_, {"connect", "lab", "--type", "udp", "--wait"});
  ASSERT_TRUE(Eventually([&] { return OpenVpnClients() == 1; }, 20s)) << connecting->Out();
  const auto interrupted = connecting->Stop(SIGINT);
  EXPECT_EQ(interrupted.code, 130) << interrupted.out << interrupted.err;
  EXPECT_TRUE(TunnelGone()) << lab::ReadText(log_);
  EXPECT_EQ(StatusOf(*alice_)["state"], "idle");
}

TEST_F(CliLab, AConnectThatFailsSaysWhy) {
  // The back end takes the account, the VPN server does not.
  LogIn(*alice_, "mallory", "mallory");
  const auto refused = Cli(*alice_, {"connect", "lab", "--type", "udp", "--wait"});
  EXPECT_EQ(refused.code, 8) << refused.out << refused.err;
  EXPECT_FALSE(refused.err.empty());
  EXPECT_TRUE(TunnelGone());
  EXPECT_EQ(StatusOf(*alice_)["state"], "idle");

  // A dial-up connect fails with the dialer's error number (the lab's
  // server runs no PPTP, and a kernel without PPP fails it sooner).
  const auto dial = Cli(*alice_, {"connect", "lab", "--type", "pptp", "--wait"});
  EXPECT_EQ(dial.code, 8) << dial.out << dial.err;
  EXPECT_NE(dial.out.find("Dialing..."), std::string::npos) << dial.out;
  EXPECT_TRUE(std::regex_search(dial.err, std::regex("(错误|error )[0-9]+"))) << dial.err;
}

}  // namespace
}  // namespace mv::test
