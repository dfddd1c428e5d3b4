// Connect time of the tunnel engine against a bare OpenVPN on the same
// server, with where each side's time goes. Runs inside a namespace lab
// (bench/tunnel/run.sh).
//
// Two bare references run beside the engine, in turns:
//   mgmt  the engine's own command line and client.ovpn; a minimal answerer
//         connects to the management socket as soon as it is there and
//         answers the credentials query in one write. This is the fair one:
//         it needs what the engine needs, so the difference is the engine's.
//   file  the same client.ovpn reading the credentials from a file, without
//         a management socket: what OpenVPN alone costs.
// A fourth side is the service: marevod started in the lab, asked by a peer
// of its control socket as the window asks it, from the request's send to
// the "connected" event.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/language.h"
#include "app/log.h"
#include "app/session.h"
#include "engine_fixture.h"
#include "lab.h"
#include "control/protocol.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "tunnel/management.h"
#include "tunnel/openvpn.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/workers.h"
#include "tunnel_doubles.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace mv;

// The points of a connect, each in milliseconds from its side's start.
enum Step { kWorker, kBeforeSpawn, kSpawned, kMgmt, kCreds, kConnected, kSteps };
constexpr const char* kStepNames[kSteps] = {"worker started",          "before spawn",
                                            "spawned",                 "management connected",
                                            "credentials sent",        "connected"};
using Marks = std::array<std::optional<double>, kSteps>;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Notes the engine's steps and outcomes.
class TimingWindow final : public tunnel::TunnelWindow {
 public:
  void Begin(Clock::time_point start) {
    std::lock_guard lock(mutex_);
    start_ = start;
    marks_ = {};
    ended_ = false;
  }
  void Step(Step step) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (!marks_[step]) marks_[step] = Ms(now - start_);
  }
  void ReportStatus(const tunnel::TunnelText&) override {}
  void OnConnected(const std::string&) override {
    Step(kConnected);
    cv_.notify_all();
  }
  void OnConnectFailed(const tunnel::TunnelText&) override { End(); }
  void OnDisconnected() override { End(); }

  // The marks once connected; nullopt when the connect failed.
  std::optional<Marks> WaitConnected() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 30s, [&] { return marks_[kConnected].has_value() || ended_; });
    if (!marks_[kConnected]) return std::nullopt;
    return marks_;
  }
  void WaitEnded() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 30s, [&] { return ended_; });
  }

 private:
  void End() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  Clock::time_point start_;
  Marks marks_;
  bool ended_ = false;
};

// One connect through the engine, from the start of its worker.
std::optional<Marks> EngineConnect(TimingWindow& window, int type, const std::string& port) {
  auto& state = tunnel::State();
  state.connectionType = type;
  state.serverPort.Set(port);
  const auto start = Clock::now();
  window.Begin(start);
  tunnel::StartOpenVpnWorker({lab::kUser, lab::kPassword});
  auto marks = window.WaitConnected();
  tunnel::StartStopOpenVpnWorker();
  window.WaitEnded();
  tunnel::WaitForWorkers(30s);
  return marks;
}

// A bare OpenVPN in the program's "openvpn" folder with `args`, from its
// start to "Initialization Sequence Completed" on its output. With a
// management socket path, connects to it as early as it can and answers the
// credentials query in one write.
std::optional<Marks> BareConnect(const std::vector<std::string>& args, const std::string& socketPath) {
  platform::PipePair out;
  if (!platform::CreatePipe(out)) return std::nullopt;
  platform::LaunchOptions launch;
  launch.program = "/usr/sbin/openvpn";
  launch.argv = args;
  launch.workingDir = std::filesystem::absolute("openvpn").string();
  launch.stdoutFd = out.write.Get();
  launch.stderrFd = out.write.Get();
  int error = 0;
  Marks marks;
  const auto start = Clock::now();
  auto process = platform::MakeSystemLauncher()->Start(launch, error);
  if (!process) return std::nullopt;
  marks[kSpawned] = Ms(Clock::now() - start);
  out.write.Close();

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  int sock = -1;
  bool answered = socketPath.empty();
  std::string seen, said;
  char buf[4096];
  for (bool done = false; !done && Clock::now() - start < 30s;) {
    if (sock < 0 && !answered) {
      sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        marks[kMgmt] = Ms(Clock::now() - start);
      } else {
        ::close(sock);
        sock = -1;
      }
    }
    pollfd fds[2] = {{out.read.Get(), POLLIN, 0}, {sock, POLLIN, 0}};
    // Until the socket is there it is looked for every millisecond.
    ::poll(fds, 2, sock < 0 && !answered ? 1 : 1000);
    if (fds[1].revents) {
      const auto n = ::read(sock, buf, sizeof buf);
      if (n <= 0) {
        ::close(sock);
        sock = -1;
        answered = true;
      } else {
        said.append(buf, static_cast<std::size_t>(n));
        if (!answered && said.find(">PASSWORD:Need 'Auth'") != std::string::npos) {
          const std::string answer = tunnel::mgmt::AuthAnswer(lab::kUser, lab::kPassword);
          answered = ::write(sock, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
          marks[kCreds] = Ms(Clock::now() - start);
        }
      }
    }
    if (fds[0].revents) {
      const auto n = ::read(out.read.Get(), buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
      if (seen.find("Initialization Sequence Completed") != std::string::npos) {
        marks[kConnected] = Ms(Clock::now() - start);
        done = true;
      }
      if (seen.size() > 8192) seen.erase(0, seen.size() - 64);
    }
  }
  if (sock >= 0) ::close(sock);
  ::kill(process->Pid(), SIGTERM);
  process->Wait();
  if (!marks[kConnected]) return std::nullopt;
  return marks;
}

// The service as a window meets it: one connection held for the whole run,
// a connect request, then its events.
class ServiceSide {
 public:
  ServiceSide(const std::filesystem::path& dataDir, const std::filesystem::path& scratch) {
    socketPath_ = (scratch / "svc.sock").string();
    platform::LaunchOptions launch;
    launch.program = MV_SERVICE_BIN;
    launch.argv = {"marevod", "--socket", socketPath_, "--group", "0", "--data-dir", dataDir.string(),
                   "--state-dir", (scratch / "svc-state").string()};
    int error = 0;
    process_ = platform::MakeSystemLauncher()->Start(launch, error);
    if (!process_) return;
    for (int i = 0; i < 500 && !socket_; ++i) {
      std::this_thread::sleep_for(10ms);
      socket_ = platform::LocalSocket::Connect(socketPath_);
    }
    if (socket_ && socket_->Send("hello version=1\n")) ready_ = WaitFor("state", 5s).has_value();
  }
  ~ServiceSide() {
    socket_.reset();
    if (process_) {
      ::kill(process_->Pid(), SIGTERM);
      process_->Wait();
    }
  }
  bool Ready() const { return ready_; }

  std::optional<Marks> Connect(int type, const std::string& address, const std::string& port) {
    Marks marks;
    control::Connect request;
    request.type = type;
    request.address = address;
    request.port = port;
    request.region = 1;
    request.user = lab::kUser;
    request.password = lab::kPassword;
    const std::string line = control::Encode(request);
    const auto start = Clock::now();
    if (!socket_->Send(line)) return std::nullopt;
    const auto up = WaitFor("connected", 30s, "connect-failed");
    if (up && up->rfind("connected", 0) == 0) marks[kConnected] = Ms(Clock::now() - start);
    (void)socket_->Send("disconnect\n");
    (void)WaitFor("state phase=idle", 30s);
    if (!marks[kConnected]) return std::nullopt;
    return marks;
  }

 private:
  // The first line from now that starts with `prefix` (or `other`).
  std::optional<std::string> WaitFor(const std::string& prefix, std::chrono::milliseconds timeout,
                                     const std::string& other = "\x01") {
    const auto end = Clock::now() + timeout;
    for (;;) {
      for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0 || line.rfind(other, 0) == 0) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (socket_->Receive(pending_, left) == platform::LocalSocket::Status::kClosed) return std::nullopt;
    }
  }

  std::string socketPath_;
  std::unique_ptr<platform::Process> process_;
  std::unique_ptr<platform::LocalSocket> socket_;
  std::string pending_;
  bool ready_ = false;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::vector<double> Column(const std::vector<Marks>& rounds, int step) {
  std::vector<double> v;
  for (const auto& m : rounds)
    if (m[step]) v.push_back(*m[step]);
  return v;
}

std::string Cell(const std::vector<Marks>& rounds, int step) {
  const auto v = Column(rounds, step);
  if (v.empty()) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", Median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  return text;
}

struct Ratios {
  double ofMedians, medianOfRounds, min, max;
};
Ratios Compare(const std::vector<Marks>& engine, const std::vector<Marks>& bare) {
  std::vector<double> perRound;
  for (std::size_t i = 0; i < engine.size() && i < bare.size(); ++i)
    perRound.push_back(*engine[i][kConnected] / *bare[i][kConnected]);
  return {Median(Column(engine, kConnected)) / Median(Column(bare, kConnected)), Median(perRound),
          *std::min_element(perRound.begin(), perRound.end()),
          *std::max_element(perRound.begin(), perRound.end())};
}

}  // namespace

int main(int argc, char* argv[]) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const bool perRound = argc > 2 && std::string(argv[2]) == "-v";
  const auto found = lab::Lab::FromEnvironment();
  if (!found) {
    std::fprintf(stderr, "run through bench/tunnel/run.sh\n");
    return 2;
  }
  const auto& l = *found;
  lab::OpenVpnServer udp(l, {});
  lab::OpenVpnServer tcp(l, {.name = "tcp", .proto = "tcp-server", .port = 1443, .subnet = "10.213.2"});
  if (!udp.Ready() || !tcp.Ready()) {
    std::fprintf(stderr, "servers did not start\n");
    return 1;
  }
  const auto folder = l.dir / "bench";
  lab::MakeProgramFolder(l, MV_BIN_DIR, folder);
  std::filesystem::current_path(folder);
  lab::WriteText("language/eng.lng", test::LanguageTable());
  lang::SetLanguage("eng");
  lang::LoadStringTable();
  log::SetLogPath((folder / "err.log").string());
  lab::Shell("openvpn --mktun --dev marevo0 --dev-type tap");
  lab::WriteText("openvpn/creds.txt", std::string(lab::kUser) + "\n" + lab::kPassword + "\n");
  const std::string bareSocket = (folder / "openvpn" / "bare_mgmt").string();
  ServiceSide service(folder, l.dir);
  if (!service.Ready()) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }

  // The engine writes every status text to standard error; keep the table clean.
  if (!std::freopen("/dev/null", "w", stderr)) return 1;
  auto window = std::make_shared<TimingWindow>();
  auto& state = tunnel::State();
  state.SetWindow(window);
  auto services = tunnel::SystemServices();
  services.connectStep = [window](tunnel::ConnectStep step) {
    switch (step) {
      case tunnel::ConnectStep::kWorkerStarted: return window->Step(kWorker);
      case tunnel::ConnectStep::kBeforeSpawn: return window->Step(kBeforeSpawn);
      case tunnel::ConnectStep::kSpawned: return window->Step(kSpawned);
      case tunnel::ConnectStep::kManagementConnected: return window->Step(kMgmt);
      case tunnel::ConnectStep::kCredentialsSent: return window->Step(kCreds);
    }
  };
  state.SetServices(services);
  state.serverAddress.Set(l.serverIp);

  struct Proto {
    const char* name;
    int type;
    const char* port;
  } protos[] = {{"UDP", tunnel::kTypeOpenVpnUdp, "1194"}, {"TCP", tunnel::kTypeOpenVpnTcp, "1443"}};
  int status = 0;
  for (const auto& p : protos) {
    // The bare sides run what the engine writes for this server.
    auto engineRun = [&] { return EngineConnect(*window, p.type, p.port); };
    if (!engineRun()) {
      std::printf("%-4s the engine does not connect\n", p.name);
      status = 1;
      continue;
    }
    lab::WriteText("openvpn/bare.ovpn", lab::ReadText("openvpn/client.ovpn") + "auth-user-pass creds.txt\n");
    auto mgmtRun = [&] {
      return BareConnect({"openvpn", "--config", "client.ovpn", "--management", bareSocket, "unix",
                          "--management-query-passwords"},
                         bareSocket);
    };
    auto fileRun = [&] { return BareConnect({"openvpn", "--config", "bare.ovpn"}, ""); };
    auto serviceRun = [&] { return service.Connect(p.type, l.serverIp, p.port); };
    (void)mgmtRun(), (void)fileRun(), (void)serviceRun();  // warm every side's caches alike

    std::vector<Marks> engine, mgmt, file, svc;
    int failed = 0;
    for (int i = 0; i < rounds; ++i) {
      // Each round runs the four side by side, each first in turn, so that
      // a slow moment of the machine weighs on all alike. A round counts
      // only when all four connected.
      std::optional<Marks> e, m, f, v;
      for (int k = 0; k < 4; ++k) {
        switch ((i + k) % 4) {
          case 0: e = engineRun(); break;
          case 1: m = mgmtRun(); break;
          case 2: f = fileRun(); break;
          case 3: v = serviceRun(); break;
        }
      }
      if (!e || !m || !f || !v) {
        ++failed;
        continue;
      }
      engine.push_back(*e), mgmt.push_back(*m), file.push_back(*f), svc.push_back(*v);
      if (perRound)
        std::printf("%s round %2d: engine %.2f (spawned %.2f), bare mgmt %.2f (spawned %.2f), bare file %.2f\n",
                    p.name, i, *(*e)[kConnected], (*e)[kSpawned].value_or(0), *(*m)[kConnected],
                    *(*m)[kSpawned], *(*f)[kConnected]);
    }
    if (engine.empty()) {
      std::printf("%-4s failed (%d of %d rounds)\n", p.name, failed, rounds);
      status = 1;
      continue;
    }
    std::printf("%s: %zu rounds (%d failed); ms from each side's start, median (min-max)\n", p.name,
                engine.size(), failed);
    std::printf("  %-22s %-24s %-24s %s\n", "step", "engine", "bare mgmt", "bare file");
    for (int s = 0; s < kSteps; ++s)
      std::printf("  %-22s %-24s %-24s %s\n", kStepNames[s], Cell(engine, s).c_str(),
                  Cell(mgmt, s).c_str(), Cell(file, s).c_str());
    const Ratios rm = Compare(engine, mgmt), rf = Compare(engine, file), rs = Compare(svc, mgmt);
    std::printf("  %-22s %-24s\n", "service, connected", Cell(svc, kConnected).c_str());
    std::printf("  ratio to bare mgmt: %.3f of medians, %.3f median of rounds (%.2f-%.2f)\n",
                rm.ofMedians, rm.medianOfRounds, rm.min, rm.max);
    std::printf("  ratio to bare file: %.3f of medians, %.3f median of rounds (%.2f-%.2f)\n",
                rf.ofMedians, rf.medianOfRounds, rf.min, rf.max);
    std::printf("  service to bare mgmt: %.3f of medians, %.3f median of rounds (%.2f-%.2f)\n",
                rs.ofMedians, rs.medianOfRounds, rs.min, rs.max);
    // For run.sh, which sums several runs up.
    std::printf("RESULT %s %.2f %.2f %.2f %.4f %.4f %.4f %.4f %.2f %.4f %.4f\n", p.name,
                Median(Column(engine, kConnected)), Median(Column(mgmt, kConnected)),
                Median(Column(file, kConnected)), rm.ofMedians, rm.medianOfRounds, rf.ofMedians,
                rf.medianOfRounds, Median(Column(svc, kConnected)), rs.ofMedians, rs.medianOfRounds);
    std::fflush(stdout);
  }
  state.SetWindow(nullptr);
  return status;
}
