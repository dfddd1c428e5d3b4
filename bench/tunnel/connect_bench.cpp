// Connect time of the tunnel engine against a bare OpenVPN on the same
// server. Runs inside a namespace lab (bench/tunnel/run.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <signal.h>
#include <string>
#include <vector>

#include "app/language.h"
#include "app/log.h"
#include "app/session.h"
#include "engine_fixture.h"
#include "lab.h"
#include "platform/process.h"
#include "tunnel/openvpn.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/workers.h"
#include "tunnel_doubles.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace mv;

// Notes when the outcomes arrive.
class TimingWindow final : public tunnel::TunnelWindow {
 public:
  // The first status of a connect comes right after OpenVPN was started.
  void ReportStatus(const std::string&) override {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (!started_) started_ = now;
  }
  std::optional<Clock::time_point> Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  void OnConnected() override { Mark(connected_); }
  void OnConnectFailed(const std::string&) override { Mark(ended_); }
  void OnDisconnected() override { Mark(ended_); }

  bool WaitConnected(Clock::time_point& at) { return Wait(connected_, at); }
  bool WaitEnded() {
    Clock::time_point ignored;
    return Wait(ended_, ignored);
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    connected_.reset();
    ended_.reset();
    started_.reset();
  }

 private:
  void Mark(std::optional<Clock::time_point>& slot) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    slot = now;
    cv_.notify_all();
  }
  bool Wait(std::optional<Clock::time_point>& slot, Clock::time_point& at) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 30s, [&] { return slot.has_value() || ended_.has_value(); })) return false;
    if (!slot) return false;
    at = *slot;
    return true;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> connected_;
  std::optional<Clock::time_point> ended_;
  std::optional<Clock::time_point> started_;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One connect through the engine, from the start of the worker to
// OnConnected; `beforeStart` gets the part before OpenVPN was started.
std::optional<double> EngineConnect(TimingWindow& window, int type, const std::string& port,
                                    double& beforeStart) {
  window.Clear();
  auto& state = tunnel::State();
  state.connectionType = type;
  state.serverPort.Set(port);
  const auto start = Clock::now();
  tunnel::StartOpenVpnWorker();
  Clock::time_point up;
  const bool ok = window.WaitConnected(up);
  tunnel::StartStopOpenVpnWorker();
  window.WaitEnded();
  tunnel::WaitForWorkers(30s);
  if (!ok) return std::nullopt;
  if (const auto started = window.Started()) beforeStart = Ms(*started - start);
  return Ms(up - start);
}

// One bare OpenVPN with the same configuration (credentials from a file),
// from its start to "Initialization Sequence Completed" on its output.
std::optional<double> BareConnect() {
  platform::PipePair out;
  if (!platform::CreatePipe(out)) return std::nullopt;
  platform::LaunchOptions launch;
  launch.program = "/usr/sbin/openvpn";
  launch.argv = {"openvpn", "--config", "bare.ovpn"};
  launch.workingDir = std::filesystem::absolute("openvpn").string();
  launch.stdoutFd = out.write.Get();
  launch.stderrFd = out.write.Get();
  int error = 0;
  const auto start = Clock::now();
  auto process = platform::MakeSystemLauncher()->Start(launch, error);
  if (!process) return std::nullopt;
  out.write.Close();
  platform::PipeReader reader(std::move(out.read));
  std::string seen;
  std::optional<double> result;
  char buf[4096];
  while (!result) {
    reader.WaitReadable(1000ms);
    std::size_t got = 0;
    if (reader.Peek(buf, sizeof buf, got) != platform::PipeStatus::kOk) break;
    if (got == 0) continue;
    (void)reader.Read(buf, got, got);
    seen.append(buf, got);
    if (seen.find("Initialization Sequence Completed") != std::string::npos)
      result = Ms(Clock::now() - start);
    if (Clock::now() - start > 30s) break;
  }
  ::kill(process->Pid(), SIGTERM);
  process->Wait();
  return result;
}

struct Stats {
  double median, mean, min, max;
};
Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return {median, mean, v.front(), v.back()};
}

}  // namespace

int main(int argc, char* argv[]) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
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

  // The engine writes every status text to standard error; keep the table clean.
  if (!std::freopen("/dev/null", "w", stderr)) return 1;
  auto window = std::make_shared<TimingWindow>();
  auto& state = tunnel::State();
  state.SetWindow(window);
  session::SetLogin(lab::kUser, lab::kPassword);
  state.serverAddress.Set(l.serverIp);

  std::printf("%d rounds each, milliseconds (median / mean / min / max)\n", rounds);
  std::printf("%-5s %-36s %-36s %s\n", "", "engine: start to OnConnected",
              "bare openvpn: start to Init...Completed",
              "median difference, ratio of medians, median of paired ratios (min-max) (goal <= 1.05), "
              "engine before OpenVPN starts");
  struct Proto {
    const char* name;
    int type;
    const char* port;
  } protos[] = {{"UDP", tunnel::kTypeOpenVpnUdp, "1194"}, {"TCP", tunnel::kTypeOpenVpnTcp, "1443"}};
  int status = 0;
  for (const auto& p : protos) {
    std::vector<double> engine, bare, ratios, before;
    for (int i = 0; i < rounds; ++i) {
      // Each round runs the pair side by side, in turns first, so that a
      // slow moment of the machine weighs on both alike.
      std::optional<double> e, b;
      double beforeStart = 0;
      auto runEngine = [&] { e = EngineConnect(*window, p.type, p.port, beforeStart); };
      auto runBare = [&] {
        // The same configuration the engine writes, with the credentials from a file.
        lab::WriteText("openvpn/bare.ovpn",
                       lab::ReadText("openvpn/client.ovpn") + "auth-user-pass creds.txt\n");
        b = BareConnect();
      };
      if (i == 0 || i % 2) {
        runEngine();  // the first round writes client.ovpn for the bare run
        runBare();
      } else {
        runBare();
        runEngine();
      }
      if (e) engine.push_back(*e), before.push_back(beforeStart);
      if (b) bare.push_back(*b);
      if (e && b) ratios.push_back(*e / *b);
    }
    if (engine.empty() || bare.empty()) {
      std::printf("%-5s failed (%zu engine, %zu bare connects)\n", p.name, engine.size(), bare.size());
      status = 1;
      continue;
    }
    const Stats e = Summarise(engine), b = Summarise(bare), r = Summarise(ratios), s0 = Summarise(before);
    char left[64], right[64];
    std::snprintf(left, sizeof left, "%.1f / %.1f / %.1f / %.1f", e.median, e.mean, e.min, e.max);
    std::snprintf(right, sizeof right, "%.1f / %.1f / %.1f / %.1f", b.median, b.mean, b.min, b.max);
    std::printf("%-5s %-36s %-36s %+.1f  %.2f  %.2f (%.2f-%.2f)  %.1f\n", p.name, left, right,
                e.median - b.median, e.median / b.median, r.median, r.min, r.max, s0.median);
  }
  state.SetWindow(nullptr);
  return status;
}
