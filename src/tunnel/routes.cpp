#include "tunnel/routes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/language.h"
#include "app/log.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tunnel_tools.h"
#include "tunnel/engine.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/workers.h"

namespace mv::tunnel {
namespace {

constexpr const char* kRouteFolder = "route";
constexpr std::size_t kMaxHelperOutput = 16 * 1024;
constexpr int kMaxLoggedLines = 20;

// The flags are those the tables were always applied with; every helper
// accepts them. The add line of mode 1 has always run two of them together.
std::string TableLine(const platform::routes::Helper& helper, std::string_view table, bool joinedFlags) {
  return helper.invocation + " /STATIC_FILE_NAME " + std::string(table) + "  /DONT_REQUIRE_URL" +
         (joinedFlags ? "" : " ") + "/IPHLPAPI_ACCESS_DENIED_OK";
}

struct RegionTable {
  std::string_view region;
  const char* file;
};
// In the order the regions are compared.
constexpr RegionTable kRegionTables[] = {
    {"中国", "china.tem"},
    {"台湾", "taiwan.tem"},
    {"日本", "japan.tem"},
    {"韩国", "korea.tem"},
};

void LogFailure(const char* format, int error) {
  char line[128];
  std::snprintf(line, sizeof line, format, error);
  log::WriteLogLine(line);
}

// One run of the route helper.
struct RouteJob {
  std::string command;
  const char* startFailure;  // log format when it cannot be started
  std::string table;         // for the log lines of its failures
  platform::routes::Helper helper;
  // Kept once the helper has been started (or could not be).
  std::shared_ptr<std::promise<void>> started;
};

// Runs the route helper strictly one run after another, so that a delete
// never overtakes the add before it (a delete counts routes that are not
// there yet as done, and the add then carries on). Callers only queue a run;
// the runs go on a worker that lives while there is work.
class RouteRunner {
 public:
  static RouteRunner& Get() {
    static auto* runner = new RouteRunner;  // workers may outlive main()
    return *runner;
  }

  void Enqueue(RouteJob job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    if (running_) return;
    running_ = true;
    StartWorker([this] { Run(); });
  }

 private:
  void Run() {
    for (;;) {
      RouteJob job;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          running_ = false;
          return;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      Execute(job);
    }
  }

  // Starts the helper, takes in what it says and waits for its end; what it
  // says about failures goes to the error log. A run that has not ended in
  // its time (a few seconds, more for a larger table) is killed and logged:
  // every later table waits for it, so a helper that hangs must not hold
  // them for ever.
  static void Execute(const RouteJob& job) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    constexpr milliseconds kBaseTime{5000};
    constexpr milliseconds kTimePerKiB{40};  // ~1 ms a route line, netlink takes far less
    constexpr milliseconds kPoll{50};
    constexpr milliseconds kDrainAfterEnd{1000};  // output a child of the helper may still hold

    platform::PipePair out;
    const bool piped = platform::CreatePipe(out);
    const int outFd = piped ? out.write.Get() : -1;
    int error = 0;
    auto process = RunInFolder(job.command, job.helper.file, DataPath(kRouteFolder), -1, outFd, outFd, &error);
    if (job.started) job.started->set_value();
    if (!process) {
      LogFailure(job.startFailure, error);
      return;
    }
    const auto stamp = fs::StampOf(std::string(kRouteFolder) + "/" + job.table);
    const milliseconds allowed = kBaseTime + kTimePerKiB * (stamp ? stamp->size / 1024 : 0);
    auto deadline = Clock::now() + allowed;

    std::string said;
    std::optional<platform::PipeReader> reader;
    if (piped) {
      out.write.Close();
      reader.emplace(std::move(out.read));
    }
    bool outputOpen = piped;
    std::optional<int> code;
    char buf[4096];
    while (Clock::now() < deadline) {
      const auto wait = std::min<Clock::duration>(deadline - Clock::now(), kPoll);
      if (outputOpen) {
        platform::WaitForAny(&*reader, nullptr, nullptr, std::chrono::duration_cast<milliseconds>(wait));
        std::size_t got = 0;
        if (reader->Peek(buf, sizeof buf, got) != platform::PipeStatus::kOk) {
          outputOpen = false;
        } else if (got > 0) {
          if (reader->Read(buf, got, got) != platform::PipeStatus::kOk) outputOpen = false;
          else if (said.size() < kMaxHelperOutput) said.append(buf, got);
        }
      } else if (!code) {
        // Output closed: the helper's end is what is left to wait for.
        code = process->WaitFor(std::chrono::ceil<milliseconds>(deadline - Clock::now()));
      }
      if (!code && (code = process->TryExitCode())) deadline = std::min(deadline, Clock::now() + kDrainAfterEnd);
      if (code && !outputOpen) break;
    }
    // The helper names the table in each of its lines.
    const std::string prefix = job.helper.logName + ": ";
    if (!code) {
      process->Terminate();
      (void)process->Wait();
      log::WriteLogLine(prefix + job.table + ": no end after " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(allowed).count()) +
                        " s, stopped");
    } else if (*code == 0) {
      return;
    }
    std::size_t at = 0;
    int lines = 0;
    while (at < said.size() && lines < kMaxLoggedLines) {
      auto end = said.find('\n', at);
      if (end == std::string::npos) end = said.size();
      if (end > at) {
        log::WriteLogLine(prefix + said.substr(at, end - at));
        ++lines;
      }
      at = end + 1;
    }
    if (code && lines == 0) log::WriteLogLine(prefix + job.table + ": exit status " + std::to_string(*code));
  }

  std::mutex mutex_;
  std::deque<RouteJob> queue_;
  bool running_ = false;
};

// The flags that hand the helper the default route noted before the tunnel.
std::string DefaultRouteFlags() {
  const auto route = State().defaultRoute.Get();
  if (!route || route->interface.empty()) return "";
  return " /DEFAULT_GATEWAY " + (route->gateway.empty() ? std::string("none") : route->gateway) +
         " /DEFAULT_INTERFACE " + route->interface;
}

void Queue(const platform::routes::Helper& helper, std::string command, const char* startFailure,
           std::string table, std::shared_ptr<std::promise<void>> started = nullptr) {
  if (!command.empty() && helper.takesDefaultRoute) command += DefaultRouteFlags();
  RouteRunner::Get().Enqueue({std::move(command), startFailure, std::move(table), helper, std::move(started)});
}

// How long a connect waits for the table of mode 1 to start: the runs
// queued before it go first, and a helper that hangs must not hang the
// connect with it.
constexpr auto kTableStartWait = std::chrono::seconds(10);

}  // namespace

std::string RegionTableFile(std::string_view regionName) {
  for (const auto& t : kRegionTables)
    if (t.region == regionName) return t.file;
  return "";
}

void AddRoutes(int mode) {
  const auto helper = platform::routes::SystemHelper();
  std::string command;
  std::string table;
  if (mode == kRouteBefore) {
    table = "addroute.tem";
    command = TableLine(helper, table, true);
  } else {
    const std::string file = RegionTableFile(State().serverRegion.Get());
    if (!file.empty()) {
      if (!FileExists(DataPath(std::string(kRouteFolder) + "/" + file))) {
        ShowMessageBox({"msg_no_route_file", file});
        return;
      }
      command = TableLine(helper, file, false);
      table = file;
    }
  }
  if (mode != kRouteBefore) {
    Queue(helper, std::move(command), "Add route table error _code %d\n", std::move(table));
    return;
  }
  // The table of mode 1 is started before the tunnel, as it always was.
  auto started = std::make_shared<std::promise<void>>();
  auto wait = started->get_future();
  Queue(helper, std::move(command), "Add route table error _code %d\n", std::move(table), std::move(started));
  if (wait.wait_for(kTableStartWait) != std::future_status::ready)
    log::WriteLogLine("addroute.tem: not started yet, connecting without waiting for it");
}

void DeleteRoutes() {
  const auto helper = platform::routes::SystemHelper();
  Queue(helper, TableLine(helper, "delroute.tem", false), "delete route table error _code %d\n", "delroute.tem");
}

void RecordDefaultRoute() {
  const auto interfaces = State().GetServices().interfaces;
  State().defaultRoute.Set(interfaces ? interfaces->CurrentDefaultRoute() : std::nullopt);
}

RouteChoices RouteChoicesFor(std::optional<int> regionCode, const Translator& translate) {
  RouteChoices c;
  auto item = [&translate](int n) { return translate("str_pip_" + std::to_string(n)); };
  if (!regionCode) {
    for (int n = 0; n <= 5; ++n) c.items.push_back(item(n));
    c.selected = 0;
    c.tip = translate("str_pip_tip_0");
    return c;
  }
  switch (*regionCode) {
    case 0:  // 香港
    case 3:  // 美国
      c.items = {item(0), item(1)};
      c.selected = 1;
      c.tip = translate("str_pip_tip_1");
      break;
    case 1:  // 日本
    case 2:  // 韩国
    case 4:  // 台湾
      c.items = {item(0), item(1), item(2)};
      c.selected = 1;
      c.tip = translate("str_pip_tip_1");
      break;
    default:
      c.items = {item(0)};
      c.selected = 0;
      c.tip = translate("str_pip_tip_0");
      break;
  }
  return c;
}

std::optional<std::string> RouteTipForItem(std::string_view itemText, const Translator& translate) {
  for (int n = 0; n <= 5; ++n) {
    if (translate("str_pip_" + std::to_string(n)) == itemText)
      return translate("str_pip_tip_" + std::to_string(n));
  }
  return std::nullopt;
}

int RouteModeForChoice(std::string_view choiceText, const Translator& translate) {
  if (choiceText == translate("str_pip_2")) return kRouteRegion;
  if (choiceText == translate("str_pip_1")) return kRouteBefore;
  return kRouteNone;
}

}  // namespace mv::tunnel
