// The service as its users meet it, real processes in the tunnel lab: the
// service as root, its peers as unprivileged users with and without its
// group, real OpenVPN tunnels to the lab's server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "control/protocol.h"
#include "lab.h"
#include "line_child.h"
#include "platform/process.h"

namespace mv::lab {
namespace {

constexpr const char* kGroup = "60100";
constexpr uid_t kAlice = 60001, kBob = 60002, kStranger = 60003;
constexpr auto kConnectTime = 30s;

// A peer of the service, run as `uid` with the service's group or without.
std::vector<std::string> PeerCommand(const fs::path& socket, uid_t uid, bool inGroup) {
  const std::string id = std::to_string(uid);
  return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
          inGroup ? std::string("--groups=") + kGroup : std::string("--clear-groups"), "--", MV_PEER_BIN,
          socket.string()};
}

class Peer : public LineChild {
 public:
  Peer(const fs::path& socket, uid_t uid, bool inGroup) : LineChild(PeerCommand(socket, uid, inGroup)) {}
  void Kill() { LineChild::Kill(SIGTERM); }
};

class ServiceE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    lab_ = Lab::FromEnvironment();
    if (!lab_) GTEST_SKIP() << "not in a lab (run through run_in_lab.sh)";
    server_ = std::make_unique<OpenVpnServer>(*lab_, OpenVpnServer::Options{});
    ASSERT_TRUE(server_->Ready()) << server_->Log();
    data_ = lab_->dir / ("data-" + std::to_string(++runs_));
    MakeProgramFolder(*lab_, MV_BIN_DIR, data_);
    // The peers run as other users: they pass through the lab's folder to
    // the socket's own, and see nothing else of it.
    fs::permissions(lab_->dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(lab_->dir / "run");
    socket_ = lab_->dir / "run" / "control.sock";
    state_ = lab_->dir / "state";
  }
  void TearDown() override {
    StopService(SIGTERM);
    Shell("ip link del marevo0 2>/dev/null");
  }

  bool StartService(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"marevod",          "--socket",      socket_.string(), "--group", kGroup,
                                     "--data-dir",       data_.string(), "--state-dir",    state_.string(),
                                     "--grace",          "2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    log_ = lab_->dir / ("marevod-" + std::to_string(++starts_) + ".log");
    service_ = StartListening(MV_SERVICE_BIN, std::move(argv), log_);
    return service_ != nullptr;
  }
  void StopService(int signal) { StopProcess(service_, signal); }
  std::string ServiceLog() const { return ReadText(log_); }

  // The request as a window sends it, without its line feed.
  std::string ConnectLine(int type = 4) const {
    control::Connect c;
    c.type = type;
    c.address = lab_->serverIp;
    c.port = "1194";
    c.region = 1;
    c.user = kUser;
    c.password = kPassword;
    std::string line = control::Encode(c);
    line.pop_back();
    return line;
  }

  // What is left of this lab's tunnel (other labs may run beside it): the
  // OpenVPN whose management socket is in this run's state folder.
  int OpenVpnClients() const {
    return std::stoi(Shell("pgrep -c -f '[o]penvpn --config client.ovpn --management " + state_.string() + "' || true"));
  }
  static bool TunnelAddress() { return Shell("ip -4 -o addr show dev marevo0 2>/dev/null").find("inet ") != std::string::npos; }
  bool PingThroughTunnel() const {
    std::string out;
    const bool ok = ShellOk("fping -q -c 2 -t 1000 10.213.1.1", &out);
    if (!ok) std::fprintf(stderr, "%s\n%s\n", out.c_str(), Shell("ip -4 addr; ip route").c_str());
    return ok;
  }

  std::optional<Lab> lab_;
  std::unique_ptr<OpenVpnServer> server_;
  fs::path data_, socket_, state_, log_;
  std::unique_ptr<platform::Process> service_;
  inline static int runs_ = 0;
  int starts_ = 0;
};

TEST_F(ServiceE2e, OnlyItsGroupGetsInAndATunnelIsItsOwnersAlone) {
  ASSERT_TRUE(StartService()) << ServiceLog();
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, 60100u);

  {  // Outside the group the socket cannot even be opened,
    Peer stranger(socket_, kStranger, false);
    EXPECT_EQ(stranger.WaitFor("unreachable"), "unreachable errno=13");
  }
  {  // and where it can (a socket opened to all by mistake), the door is shut.
    ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
    Peer stranger(socket_, kStranger, false);
    stranger.Send("hello version=1");
    EXPECT_EQ(stranger.WaitFor("refused"), "refused verb= reason=not-allowed");
    EXPECT_EQ(stranger.WaitFor("closed"), "closed");
    EXPECT_TRUE(stranger.WaitFor("state", 500ms).empty());
    ASSERT_EQ(::chmod(socket_.c_str(), 0660), 0);
  }

  Peer alice(socket_, kAlice, true);
  alice.Send("hello version=1");
  EXPECT_NE(alice.WaitFor("state phase=idle owner=none"), "");
  Peer bob(socket_, kBob, true);
  bob.Send("hello version=1");
  EXPECT_NE(bob.WaitFor("state phase=idle"), "");

  alice.Send(ConnectLine());
  ASSERT_NE(alice.WaitFor("connected framed-ip=10.213.1.77", kConnectTime), "") << ServiceLog();
  EXPECT_TRUE(PingThroughTunnel());
  EXPECT_EQ(OpenVpnClients(), 1);

  // Bob sees someone's tunnel, cannot take it down or start another, and
  // heard nothing of its progress.
  bob.Send("hello version=1");
  const std::string seen = bob.WaitFor("state phase=connected");
  EXPECT_NE(seen.find("owner=other"), std::string::npos) << seen;
  EXPECT_NE(seen.find("address= "), std::string::npos) << seen;
  bob.Send("disconnect");
  EXPECT_EQ(bob.WaitFor("refused"), "refused verb=disconnect reason=not-allowed");
  bob.Send(ConnectLine());
  EXPECT_EQ(bob.WaitFor("refused"), "refused verb=connect reason=busy");
  for (const auto& line : bob.Lines()) {
    EXPECT_EQ(line.rfind("status", 0), std::string::npos) << line;
    EXPECT_EQ(line.rfind("connected", 0), std::string::npos) << line;
  }
  EXPECT_EQ(OpenVpnClients(), 1);

  alice.Send("disconnect");
  EXPECT_EQ(alice.WaitFor("disconnected", kConnectTime), "disconnected reason=user");
  EXPECT_TRUE(Eventually([this] { return OpenVpnClients() == 0 && !TunnelAddress(); }, 10s));
}

TEST_F(ServiceE2e, AWindowThatIsKilledLeavesTheTunnelForTheGraceOnly) {
  ASSERT_TRUE(StartService()) << ServiceLog();
  for (const bool comeBack : {false, true}) {
    SCOPED_TRACE(comeBack ? "the user comes back" : "nobody comes back");
    {
      Peer window(socket_, kAlice, true);
      window.Send("hello version=1");
      window.Send(ConnectLine());
      ASSERT_NE(window.WaitFor("connected", kConnectTime), "") << ServiceLog();
      window.Kill();
    }
    if (!comeBack) {
      EXPECT_TRUE(Eventually([this] { return OpenVpnClients() == 0 && !TunnelAddress(); }, 15s)) << ServiceLog();
      continue;
    }
    Peer again(socket_, kAlice, true);
    again.Send("hello version=1");
    const std::string state = again.WaitFor("state");
    EXPECT_NE(state.find("phase=connected owner=you type=4"), std::string::npos) << state;
    std::this_thread::sleep_for(3s);  // past the grace
    EXPECT_EQ(OpenVpnClients(), 1);
    EXPECT_TRUE(PingThroughTunnel());
    again.Send("disconnect");
    EXPECT_NE(again.WaitFor("disconnected", kConnectTime), "");
  }
}

// However the service ends, nothing of its tunnel is left once it (or its
// next start) is through.
TEST_F(ServiceE2e, TheServiceLeavesNothingBehindHoweverItEnds) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    ASSERT_TRUE(StartService()) << ServiceLog();
    {
      Peer window(socket_, kAlice, true);
      window.Send("hello version=1");
      window.Send(ConnectLine());
      ASSERT_NE(window.WaitFor("connected", kConnectTime), "") << ServiceLog();
      ASSERT_TRUE(TunnelAddress());
      StopService(signal);
    }
    if (signal == SIGKILL) {
      // Its OpenVPN goes with it; what it recorded is taken back next time,
      // its leak protection once the grace for its window is over.
      ASSERT_TRUE(StartService()) << ServiceLog();
      EXPECT_TRUE(Eventually([this] { return OpenVpnClients() == 0 && !TunnelAddress(); }, 15s)) << ServiceLog();
      EXPECT_TRUE(Eventually([this] { return !fs::exists(state_ / "tunnel.state"); }, 15s)) << ServiceLog();
      EXPECT_FALSE(ShellOk("nft list table inet marevo_guard")) << ServiceLog();
      StopService(SIGTERM);
    } else {
      EXPECT_EQ(OpenVpnClients(), 0);
      EXPECT_FALSE(TunnelAddress());
    }
  }
}

TEST_F(ServiceE2e, WhatTheServiceRefusesToRun) {
  {  // A template that would run a program.
    WriteText(data_ / "openvpn" / "template.ovpn", ReadText(data_ / "openvpn" / "template.ovpn") + "up /bin/sh\n");
    ASSERT_TRUE(StartService()) << ServiceLog();
    Peer window(socket_, kAlice, true);
    window.Send("hello version=1");
    window.Send(ConnectLine());
    EXPECT_EQ(window.WaitFor("notice"), "notice key=msg_openvpn_template_refused arg=up code=0");
    EXPECT_NE(window.WaitFor("connect-failed"), "");
    EXPECT_NE(ServiceLog().find("template.ovpn: refused directive up"), std::string::npos) << ServiceLog();
    EXPECT_EQ(OpenVpnClients(), 0);
    StopService(SIGTERM);
  }
  {  // A data folder someone else may write to.
    ASSERT_EQ(::chmod(data_.c_str(), 0775), 0);
    EXPECT_FALSE(StartService());
    EXPECT_NE(ServiceLog().find("refusing the data folder"), std::string::npos) << ServiceLog();
    ASSERT_EQ(::chmod(data_.c_str(), 0755), 0);
  }
  {  // No CA: a clear word, and no OpenVPN.
    fs::remove(data_ / "openvpn" / "ca.crt");
    WriteText(data_ / "openvpn" / "template.ovpn", ReadText(fs::path(MV_BIN_DIR) / "openvpn" / "template.ovpn"));
    ASSERT_TRUE(StartService()) << ServiceLog();
    Peer window(socket_, kAlice, true);
    window.Send("hello version=1");
    window.Send(ConnectLine());
    EXPECT_NE(window.WaitFor("notice key=msg_openvpn_file_missing"), "");
    EXPECT_NE(window.WaitFor("connect-failed"), "");
    EXPECT_EQ(OpenVpnClients(), 0);
  }
}

}  // namespace
}  // namespace mv::lab
