// Launches a program and its reference side by side, alternating, on the X
// display in DISPLAY, and prints for each: the time from launch until its
// first top-level window has been mapped and painted, with the processor
// time all its threads used until then and the shared libraries mapped at
// that moment; then the resident memory and the libraries once it has
// settled with that window up. Medians, min-max and the ratios client /
// reference (taken round by round) end the output.
//
//   window_bench [--rounds N] [--settle MS] [--warm N] [--report startup|memory|all] -- CLIENT ARGS... -- REFERENCE ARGS...
//
// "Painted" is the first damage the server reports on a mapped top-level
// window; the toolkit's windows have no server-drawn background, so that is
// the program's own first frame. Each program runs in the folder it lives in.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One launch of one program. shownMs is the first damage on a mapped top-level window, and
// mappedMs is that window's first map. RSS and PSS are in KiB, or -1 when unreadable.
// librariesShown and cpuMs are taken at the first paint, libraries after settling.
struct Sample {
  double shownMs = 0;
  double mappedMs = 0;
  long rssKib = 0;
  long pssKib = 0;
  int libraries = 0;
  int librariesShown = 0;
  double cpuMs = 0;
};

// argv[0] is both the path run by execv and the source of the working folder. samples gets only
// measured rounds, one per round, in order.
struct Program {
  std::string label;
  std::vector<std::string> argv;
  std::vector<Sample> samples;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A line counts only when the key is followed straight by ':', so "Pss" skips "Pss_Anon:". atol
// skips the spaces and stops at " kB": "Rss:   51200 kB" gives 51200. It returns -1 when no line
// matches or the file cannot be read.
long ReadRollup(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return -1;
}

// Takes each mapping's path from its first '/' and keeps those with ".so" after the last slash. A
// set counts each file once, so libc.so.6 mapped in four segments counts 1.
int CountLibraries(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libs;
  std::string line;
  while (std::getline(in, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    const auto base = path.rfind('/');
    if (path.find(".so", base) != std::string::npos) libs.insert(path);
  }
  return static_cast<int>(libs.size());
}

// Processor time of all the threads of `pid` so far (nanosecond clocks).
double CpuMs(pid_t pid) {
  namespace fs = std::filesystem;
  // The first field of each thread's schedstat is its time on a CPU in nanoseconds. Threads that
  // cannot be read add nothing, and the error_code turns a missing process into 0 instead of an
  // exception. Threads with 120e6, 30e6 and 5e6 ns give 155 ms.
  double ns = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double run = 0;
    if (in >> run) ns += run;
  }
  return ns / 1e6;
}

// One X connection serves the whole run. It listens to the root's substructure so it sees every
// client's top-level windows being created and mapped. Launch and Idle are called alternately for
// each program.
class Display {
 public:
  Display() {
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_)) Fail("cannot open the display in DISPLAY");
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_damage_id);
    if (!ext || !ext->present) Fail("the X server lacks the DAMAGE extension");
    // DAMAGE notify events arrive under this code, and Launch compares each event's type with it.
    damageEvent_ = ext->first_event + XCB_DAMAGE_NOTIFY;
    // The DAMAGE version must be negotiated before any other request of the extension. The reply
    // itself is not used.
    free(xcb_damage_query_version_reply(conn_, xcb_damage_query_version(conn_, 1, 1), nullptr));
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(conn_);
  }
  ~Display() { xcb_disconnect(conn_); }

  // Starts `argv` and waits until one of its top-level windows is mapped
  // and painted; fills the times. False on a time-out or an early exit.
  bool Launch(const std::vector<std::string>& argv, pid_t& pid, Sample& s) {
    // Discards events left from the previous program, such as its windows going away, so they
    // cannot count for this one.
    Drain();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // "/opt/app/bin/client" gives "/opt/app/bin/". A bare name gives ".".
    std::string dir = argv[0].substr(0, argv[0].rfind('/') + 1);
    if (dir.empty()) dir = ".";
    // The clock starts before fork, so the times include fork and exec.
    const auto start = Clock::now();
    pid = fork();
    if (pid < 0) Fail("fork failed");
    if (pid == 0) {
      // The child's output goes to /dev/null so it does not mix into the table.
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      // If chdir or exec fails the child exits, no window appears, and Launch returns false at the
      // 20-second deadline.
      if (chdir(dir.c_str()) != 0) _exit(126);
      execv(args[0], args.data());
      _exit(127);
    }
    std::set<xcb_window_t> created, mapped;
    std::vector<xcb_damage_damage_t> damages;
    bool shown = false;
    const auto deadline = start + std::chrono::seconds(20);
    while (!shown) {
      xcb_generic_event_t* ev = Next(deadline);
      if (!ev) break;
      // Masking with 0x7f clears the bit marking events sent by another client, so those are
      // sorted like real ones.
      const uint8_t type = ev->response_type & 0x7f;
      if (type == XCB_CREATE_NOTIFY) {
        auto* e = reinterpret_cast<xcb_create_notify_event_t*>(ev);
        // Only direct children of the root that are not override-redirect count, which leaves out
        // menus and tooltips. A non-empty damage object is made and flushed at once, so the
        // window's first drawing is reported.
        if (e->parent == root_ && !e->override_redirect) {
          created.insert(e->window);
          const xcb_damage_damage_t d = xcb_generate_id(conn_);
          xcb_damage_create(conn_, d, e->window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
          xcb_flush(conn_);
          damages.push_back(d);
        }
      } else if (type == XCB_MAP_NOTIFY) {
        auto* e = reinterpret_cast<xcb_map_notify_event_t*>(ev);
        if (created.count(e->window) && !e->override_redirect) {
          // Only the first map of a created window sets mappedMs.
          if (mapped.empty()) s.mappedMs = Ms(Clock::now() - start);
          mapped.insert(e->window);
        }
      } else if (type == damageEvent_) {
        auto* e = reinterpret_cast<xcb_damage_notify_event_t*>(ev);
        // Damage on a window that is created but not yet mapped is ignored. The first damage on a
        // mapped one ends the wait, and the CPU and library counts are read at that moment.
        if (mapped.count(e->drawable)) {
          s.shownMs = Ms(Clock::now() - start);
          s.cpuMs = CpuMs(pid);
          s.librariesShown = CountLibraries(pid);
          shown = true;
        }
      }
      free(ev);
    }
    // The damage objects are destroyed so that later drawing sends no more events. The windows
    // belong to the program.
    for (const auto d : damages) xcb_damage_destroy(conn_, d);
    xcb_flush(conn_);
    return shown;
  }

  // Lets events pass for `ms` milliseconds.
  void Idle(int ms) {
    // Events are read and freed until the time is up, while the program settles with its window
    // up.
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (xcb_generic_event_t* ev = Next(until)) free(ev);
  }

 private:
  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "window_bench: %s\n", what);
    std::exit(2);
  }

  // Returns a queued event if there is one. Otherwise it checks the connection and waits on its
  // descriptor for at most the time left, then looks again. It returns null once the deadline has
  // passed.
  xcb_generic_event_t* Next(Clock::time_point deadline) {
    for (;;) {
      if (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) return ev;
      if (xcb_connection_has_error(conn_)) Fail("lost the display");
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    }
  }

  void Drain() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) free(ev);
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  uint8_t damageEvent_ = 0;
};

// Sends SIGTERM and checks every 10 ms, up to 200 times (about 2 s). It then sends SIGKILL and
// waits without a limit, so the child is always reaped.
void Stop(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

// Median with min and max: {30,10,20,40} gives 25, 10 and 40.
template <typename Get>
void Stats(const std::vector<Sample>& samples, Get get, double& median, double& lo, double& hi) {
  std::vector<double> v;
  for (const auto& s : samples) v.push_back(get(s));
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  lo = v.front();
  hi = v.back();
}

// Ratios client / reference of the same round, so slow phases of the shared
// machine fall on both sides.
template <typename Get>
void RatioStats(const Program& a, const Program& b, Get get, double& median, double& lo, double& hi) {
  // Pairs the samples by index; both programs add one sample in each measured round. Client 120
  // against reference 100 gives 1.2.
  std::vector<double> v;
  for (std::size_t i = 0; i < a.samples.size(); ++i) v.push_back(get(a.samples[i]) / get(b.samples[i]));
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  lo = v.front();
  hi = v.back();
}

void Usage() {
  std::fprintf(stderr,
               "usage: window_bench [--rounds N] [--settle MS] [--warm N] [--report startup|memory|all] -- CLIENT ARGS... -- REFERENCE ARGS...\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char* argv[]) {
  int rounds = 10, settleMs = 1500, warm = 1;
  std::string report = "all";
  int i = 1;
  // Options are read up to the first "--", and each one needs a value after it.
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    if (a == "--rounds") rounds = std::atoi(argv[++i]);
    else if (a == "--settle") settleMs = std::atoi(argv[++i]);
    else if (a == "--warm") warm = std::atoi(argv[++i]);
    else if (a == "--report") report = argv[++i];
    else Usage();
  }
  // The first "--" starts the client's arguments and the second the reference's; any later "--" is
  // passed on as an argument. "-- ./client -x -- ./ref" gives {./client, -x} and {./ref}.
  Program programs[2];
  int which = -1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0 && which < 1) { ++which; continue; }
    programs[which].argv.push_back(argv[i]);
  }
  if (which != 1 || programs[0].argv.empty() || programs[1].argv.empty() || rounds < 1) Usage();
  programs[0].label = "client";
  programs[1].label = "reference";

  // A write to a closed pipe or socket then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  Display display;
  // Rounds from -warm to -1 are warm-up rounds: they are run but not recorded.
  for (int r = -warm; r < rounds; ++r) {
    // Alternate which goes first, so neither always follows the other.
    for (int k = 0; k < 2; ++k) {
      // With warm 1, round -1 starts with the client, round 0 with the reference, round 1 with the
      // client, and so on, so each program goes first in turn.
      Program& p = programs[(r + k + warm) % 2 == 0 ? 0 : 1];
      Sample s;
      pid_t pid = 0;
      // One failed launch ends the run with status 1 and prints no summary.
      if (!display.Launch(p.argv, pid, s)) {
        std::fprintf(stderr, "window_bench: %s showed no window\n", p.argv[0].c_str());
        Stop(pid);
        return 1;
      }
      // Memory and libraries are read only after the settle time, with the window still up.
      display.Idle(settleMs);
      s.rssKib = ReadRollup(pid, "Rss");
      s.pssKib = ReadRollup(pid, "Pss");
      s.libraries = CountLibraries(pid);
      Stop(pid);
      // Warm-up samples are dropped only after the program has been stopped.
      if (r < 0) continue;
      std::printf(
          "round %2d %-9s shown %6.1f ms (cpu %6.1f ms, %3d libraries)  rss %5.1f MiB  pss %5.1f MiB  %3d libraries\n",
          r + 1, p.label.c_str(), s.shownMs, s.cpuMs, s.librariesShown, s.rssKib / 1024.0, s.pssKib / 1024.0,
          s.libraries);
      std::fflush(stdout);
      p.samples.push_back(s);
    }
  }

  // The getters are captureless lambdas, so a plain function pointer holds them. "startup" drops
  // the memory rows, "memory" drops the startup rows, and any other value keeps every row.
  struct Metric {
    const char* name;
    const char* unit;
    double (*get)(const Sample&);
    bool wanted;
  };
  const Metric metrics[] = {
      {"launch -> window shown", "ms", [](const Sample& s) { return s.shownMs; }, report != "memory"},
      {"launch -> window mapped", "ms", [](const Sample& s) { return s.mappedMs; }, report != "memory"},
      {"processor time to shown", "ms", [](const Sample& s) { return s.cpuMs; }, report != "memory"},
      {"libraries when shown", "", [](const Sample& s) { return double(s.librariesShown); }, report != "memory"},
      {"resident memory", "MiB", [](const Sample& s) { return s.rssKib / 1024.0; }, report != "startup"},
      {"proportional memory", "MiB", [](const Sample& s) { return s.pssKib / 1024.0; }, report != "startup"},
      {"libraries settled", "", [](const Sample& s) { return double(s.libraries); }, report != "startup"},
  };
  std::printf("\n%d rounds; median (min-max)\n", rounds);
  std::printf("%-24s %-28s %-28s %s\n", "figure", "client", "reference", "ratio client/reference");
  for (const Metric& m : metrics) {
    if (!m.wanted) continue;
    double med[2], lo[2], hi[2], rmed, rlo, rhi;
    for (int k = 0; k < 2; ++k) Stats(programs[k].samples, m.get, med[k], lo[k], hi[k]);
    RatioStats(programs[0], programs[1], m.get, rmed, rlo, rhi);
    char cell[2][64];
    for (int k = 0; k < 2; ++k)
      std::snprintf(cell[k], sizeof cell[k], "%.1f %s (%.1f-%.1f)", med[k], m.unit, lo[k], hi[k]);
    std::printf("%-24s %-28s %-28s %.2f (%.2f-%.2f)\n", m.name, cell[0], cell[1], rmed, rlo, rhi);
  }
  return 0;
}
