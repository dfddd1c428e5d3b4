// Runs whole latency tests (coordinator and ICMP prober) over the addresses
// of a file and fping over the same addresses, alternating, round after
// round, and prints both side by side: wall time, CPU time (user + system)
// per request, lost replies and the median round trip, as medians and
// min-max over the rounds, with our figures as ratios of fping's.
//
//   latency_bench <address file> <tries> <rounds> [fping [fping options...]]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/icmp.h"
#include "servers/latency.h"
#include "servers/server_record.h"

namespace {

// Converts a timeval to seconds, so tv_sec 2 and tv_usec 500000 give 2.5.
double Seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }
// Sums user and system time. RunOurs uses it on two snapshots of this process and subtracts them;
// RunFping uses it on the child's totals.
double Cpu(const rusage& r) { return Seconds(r.ru_utime) + Seconds(r.ru_stime); }

// Takes a copy, so sorting leaves the caller's vector alone. An empty vector gives 0. {3,1,2}
// gives 2, and {4,1,3,2} gives (2+3)/2 = 2.5.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The figures of one side's run: wall and CPU in seconds, one request per try per address, and the
// lost ones among them. rttsMs holds only the answered round trips. Only RunOurs sets
// slowestChainMs; fping leaves it 0.
struct Figures {
  double wall = 0;
  double cpu = 0;
  std::size_t requests = 0;
  std::size_t lost = 0;
  std::vector<double> rttsMs;
  double slowestChainMs = 0;  // the longest sum of one address's round trips
};

// The system's prober, keeping every chain for the comparison.
class Recording : public mv::platform::IcmpProber {
 public:
  // Every Recording that the factory makes from RunOurs' lambda shares one mutex and one vector,
  // so each copy into the vector is taken under the lock.
  Recording(std::mutex& m, std::vector<mv::platform::EchoChain>& out) : mutex_(m), out_(out) {}
  int Run(std::span<const std::uint32_t> targets, const mv::platform::EchoOptions& options,
          const std::function<void(std::size_t, const mv::platform::EchoChain&)>& onDone) override {
    // The chain is stored before onDone is called, so it is already in out_ by the time the
    // factory hears of it.
    return inner_->Run(targets, options, [&](std::size_t i, const mv::platform::EchoChain& c) {
      {
        std::lock_guard lock(mutex_);
        out_.push_back(c);
      }
      onDone(i, c);
    });
  }
  void Cancel() override { inner_->Cancel(); }

 private:
  // Each Recording makes its own system prober when it is built, and Run and Cancel go to it.
  std::unique_ptr<mv::platform::IcmpProber> inner_ = mv::platform::MakeIcmpProber();
  std::mutex& mutex_;
  std::vector<mv::platform::EchoChain>& out_;
};

// Builds a factory over the addresses whose probers all record into one vector, counts reports,
// and gives a callback that always returns false. It then times factory.Run in wall time and in
// this process's CPU time.
Figures RunOurs(const std::vector<std::string>& hosts, int tries) {
  std::mutex mutex;
  std::vector<mv::platform::EchoChain> chains;
  std::size_t reports = 0;
  mv::servers::CPingFactory::Options options;
  options.tries = tries;
  mv::servers::CPingFactory factory(
      hosts, [&]() -> std::unique_ptr<mv::platform::IcmpProber> { return std::make_unique<Recording>(mutex, chains); },
      [&](int, std::uint32_t) { ++reports; }, [] { return false; }, options);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  const int rc = factory.Run();
  Figures f;
  f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  // The difference of two snapshots counts only the CPU this process used while Run was going.
  f.cpu = Cpu(after) - Cpu(before);
  // A non-zero return is only reported; the chains gathered so far are still counted.
  if (rc != 0) std::fprintf(stderr, "prober error %d\n", rc);
  // Example: round trips of 2000 us, none, and 3000 us give requests 3, lost 1, rttsMs {2.0, 3.0}
  // and a chain of 2.0 + 1000 + 3.0 = 1005 ms, because a lost try adds 1000 ms.
  for (const auto& c : chains) {
    double chain = 0;
    for (const auto& rtt : c.roundTripsUs) {
      ++f.requests;
      if (!rtt) {
        ++f.lost;
        chain += 1000;
        continue;
      }
      f.rttsMs.push_back(*rtt / 1000.0);
      chain += *rtt / 1000.0;
    }
    f.slowestChainMs = std::max(f.slowestChainMs, chain);
  }
  // A mismatch only warns; the figures are returned anyway.
  if (reports != hosts.size()) std::fprintf(stderr, "only %zu of %zu servers reported\n", reports, hosts.size());
  return f;
}

// Times one fping run from fork to reaping. The child's standard error goes into the pipe, and the
// parsed lines are read from there. CPU is the child's own usage as wait4 reports it.
Figures RunFping(const std::vector<std::string>& fping, const std::string& file, int tries) {
  Figures f;
  int err[2];
  // If the pipe cannot be made, every figure is zero, so the round records 0 CPU per request and a
  // median of 0.
  if (pipe(err) != 0) return f;
  const std::string count = std::to_string(tries);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    close(err[0]);
    close(err[1]);
    std::vector<std::string> args = fping;
    // These go after the user's fping options: -C count -q -f file.
    for (const char* a : {"-C", count.c_str(), "-q", "-f", file.c_str()}) args.emplace_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // execv does no PATH search, so the first argument must be a path. _exit keeps the child from
    // flushing or running the parent's exit handlers.
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must close its write end, or read would never see end of file.
  close(err[1]);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(err[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  // Wall time is taken after the reap, so it covers fork, exec, the run and the exit.
  f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.cpu = Cpu(usage);
  // "10.0.0.1 : 0.03 0.02 - 0.04 0.03"
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Lines without " : " are skipped. Every token after it counts as one request: "-" is a lost
    // one, anything else is a round trip in ms. The sample line gives 5 requests, 1 lost, and
    // 0.03, 0.02, 0.04 and 0.03.
    const auto colon = line.find(" : ");
    if (colon == std::string::npos) continue;
    std::istringstream times(line.substr(colon + 3));
    std::string t;
    while (times >> t) {
      ++f.requests;
      if (t == "-") ++f.lost;
      else f.rttsMs.push_back(std::stod(t));
    }
  }
  return f;
}

// One entry per round in each vector feeds the median and min-max rows. Lost and requests are
// summed over all rounds, and slowestChainMs is the largest over the rounds.
struct Series {
  std::vector<double> wall, cpuUsPerRequest, medianRttMs;
  std::size_t lost = 0, requests = 0;
  double slowestChainMs = 0;
  void Add(const Figures& f) {
    wall.push_back(f.wall);
    // CPU per request in microseconds: 0.05 s over 1000 requests gives 50 us. A round with no
    // requests records 0.
    cpuUsPerRequest.push_back(f.requests ? f.cpu * 1e6 / double(f.requests) : 0);
    medianRttMs.push_back(Median(f.rttsMs));
    lost += f.lost;
    requests += f.requests;
    slowestChainMs = std::max(slowestChainMs, f.slowestChainMs);
  }
};

// Prints each side's median with its min-max, then ours/fping of the medians, or 0 when fping's
// median is not positive. Ours 1.2 against 1.0 prints 1.200. format must take three doubles.
void Row(const char* name, const std::vector<double>& ours, const std::vector<double>& ref, const char* format) {
  const auto [oMin, oMax] = std::minmax_element(ours.begin(), ours.end());
  const auto [rMin, rMax] = std::minmax_element(ref.begin(), ref.end());
  const double o = Median(ours), r = Median(ref);
  char a[64], b[64];
  std::snprintf(a, sizeof a, format, o, *oMin, *oMax);
  std::snprintf(b, sizeof b, format, r, *rMin, *rMax);
  std::printf("%-22s %26s %26s %8.3f\n", name, a, b, r > 0 ? o / r : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: latency_bench <address file> <tries> <rounds> [fping [fping options...]]\n");
    return 2;
  }
  const std::string file = argv[1];
  // atoi gives 0 for text that is not a number. Rounds are raised to at least 1.
  const int tries = std::atoi(argv[2]);
  const int rounds = std::max(1, std::atoi(argv[3]));
  std::vector<std::string> fping;
  for (int i = 4; i < argc; ++i) fping.emplace_back(argv[i]);
  // The first word after the three arguments is the fping path, and the rest are its options.
  if (fping.empty()) fping.emplace_back("/usr/bin/fping");
  std::vector<std::string> hosts;
  std::ifstream in(file);
  // Blank lines are skipped. Every other line goes to the factory as it is, while fping reads the
  // file itself.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) hosts.push_back(line);

  // Alternating which one goes first, so neither always runs on a cooler
  // machine.
  Series ours, ref;
  for (int r = 0; r < rounds; ++r) {
    // Ours runs first in even rounds and fping first in odd ones.
    if (r % 2 == 0) {
      ours.Add(RunOurs(hosts, tries));
      ref.Add(RunFping(fping, file, tries));
    } else {
      ref.Add(RunFping(fping, file, tries));
      ours.Add(RunOurs(hosts, tries));
    }
  }

  std::string command;
  // Joins the fping words with single spaces for the header.
  for (const auto& a : fping) command += (command.empty() ? "" : " ") + a;
  std::printf("addresses %zu, tries %d, rounds %d; reference: %s -C %d -q\n", hosts.size(), tries, rounds,
              command.c_str(), tries);
  std::printf("%-22s %26s %26s %8s\n", "median (min-max)", "ours", "fping", "ratio");
  Row("wall (s)", ours.wall, ref.wall, "%.3f (%.3f-%.3f)");
  Row("cpu per request (us)", ours.cpuUsPerRequest, ref.cpuUsPerRequest, "%.2f (%.2f-%.2f)");
  Row("median rtt (ms)", ours.medianRttMs, ref.medianRttMs, "%.4f (%.4f-%.4f)");
  std::printf("%-22s %26zu %26zu\n", "requests", ours.requests, ref.requests);
  std::printf("%-22s %26zu %26zu\n", "lost replies", ours.lost, ref.lost);
  // The goal is 1.1 times the larger of 5 s and the slowest chain in seconds. A 7200 ms chain
  // gives 1.1 × 7.2 = 7.92 s; a 3000 ms chain gives 1.1 × 5 = 5.5 s. It is checked against the
  // slowest of our rounds.
  const double goal = 1.1 * std::max(5.0, ours.slowestChainMs / 1000.0);
  const double oursWall = *std::max_element(ours.wall.begin(), ours.wall.end());
  std::printf("wall goal: slowest %.3f s <= %.3f s (1.1 x max(5 s, slowest chain %.1f ms)): %s\n", oursWall, goal,
              ours.slowestChainMs, oursWall <= goal ? "met" : "MISSED");
  // The ratio of the two median CPU costs per request. When fping's median is 0 the ratio is 0,
  // which reads as met.
  const double cpuRatio = Median(ref.cpuUsPerRequest) > 0 ? Median(ours.cpuUsPerRequest) / Median(ref.cpuUsPerRequest) : 0;
  std::printf("cpu goal: per request <= 1.0 x fping: %.3f %s\n", cpuRatio, cpuRatio <= 1.0 ? "met" : "MISSED");
  std::printf("no reply lost: %s\n", ours.lost == 0 ? "met" : "MISSED");
  return 0;
}
