// marevod: runs the client's tunnels as root for the users of its group.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "platform/control_server.h"
#include "platform/dialer.h"
#include "platform/fs.h"
#include "platform/icmp.h"
#include "platform/network_watch.h"
#include "platform/net_interfaces.h"
#include "platform/service_host.h"
#include "service/bound_launcher.h"
#include "service/probe_runner.h"
#include "service/restore.h"
#include "service/service.h"
#include "service/service_options.h"
#include "service/tunnel_host.h"
#include "service/tunnel_record.h"
#include "tunnel/tunnel_engine.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/workers.h"

namespace {

using namespace mv;
using namespace std::chrono_literals;

constexpr const char* kRecordName = "tunnel.state";
constexpr const char* kDevice = "marevo0";

void Say(const std::string& line) {
  std::fprintf(stderr, "marevod: %s\n", line.c_str());
  std::fflush(stderr);
}

// The record of a run that ended without taking its tunnel down, if any.
// One that cannot be read is not acted on: it could name anything.
std::optional<service::TunnelRecord> ReadRecord(const std::string& recordPath) {
  const auto text = fs::ReadFile(recordPath);
  if (!text) return std::nullopt;
  auto record = service::ParseRecord(*text);
  if (!record) {
    Say("an unreadable record of an earlier run is left alone: " + recordPath);
    (void)::unlink(recordPath.c_str());
  }
  return record;
}

}  // namespace

int main(int argc, char* argv[]) {
  const auto parsed = service::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    std::fprintf(stderr, "marevod: %s\n%s", error->c_str(), service::Usage().c_str());
    return 2;
  }
  const auto& options = std::get<service::Options>(parsed);
  if (options.help) {
    std::fputs(service::Usage().c_str(), stdout);
    return 0;
  }
  if (::geteuid() != 0) {
    Say("must run as root (it runs the tunnels for the users of group " + options.group + ")");
    return 1;
  }
  ::umask(077);
  if (::chdir("/") != 0) return 1;
  // Before any thread: every thread inherits the mask, and one waits.
  platform::BlockTerminationSignals();
  if (!platform::MakePrivateFolder(options.stateDir)) {
    Say("cannot make the private folder " + options.stateDir + ": " + std::strerror(errno));
    return 1;
  }
  // One service per state folder: a second would take back what the first
  // still uses. The lock goes with the process, however it ends.
  bool busy = false;
  const auto lock = platform::TryLockFile(options.stateDir + "/lock", &busy);
  if (!lock) {
    Say(busy ? (options.restore ? "marevod runs: it takes back its tunnel itself when it stops"
                                : "another marevod runs with the state folder " + options.stateDir)
             : "cannot lock " + options.stateDir + "/lock: " + std::strerror(errno));
    return 1;
  }
  const std::string recordPath = options.stateDir + "/" + kRecordName;

  // The log goes to standard error (the journal); the tunnel's own lines
  // also go to the owner of the tunnel.
  log::SetLogPath("");
  service::TunnelHost* hostForLog = nullptr;
  std::mutex hostMutex;
  log::SetLineObserver([&](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::lock_guard lock(hostMutex);
    if (hostForLog) hostForLog->PostLogLine(std::string(line));
  });

  if (options.restore) {
    // By hand, or before the package goes: everything the record names,
    // nothing else, at once.
    tunnel::Services services = tunnel::SystemServices();
    services.folders = {options.dataDir, options.stateDir};
    services.hardened = true;
    tunnel::State().SetServices(services);
    const auto record = ReadRecord(recordPath);
    if (!record) {
      Say("nothing to take back");
      return 0;
    }
    auto machine = service::SystemMachine(options.dataDir);
    service::Restore(*record, *machine, service::RestoreScope::kAll, Say);
    (void)::unlink(recordPath.c_str());
    Say("taken back");
    return 0;
  }

  if (const auto bad = platform::UntrustedReason(options.dataDir)) {
    Say("refusing the data folder " + options.dataDir + ": " + *bad);
    return 1;
  }
  for (const std::string& dir : {options.stateDir, options.stateDir + "/openvpn", options.stateDir + "/config"}) {
    if (!platform::MakePrivateFolder(dir)) {
      Say("cannot make the private folder " + dir + ": " + std::strerror(errno));
      return 1;
    }
  }

  // The socket first, while this is the only thread: it is made under a
  // process-wide umask that keeps it closed until its group is set.
  // A name, or a number (a group that has no name on this system).
  std::optional<gid_t> group = platform::GroupByName(options.group);
  if (!group && options.group.find_first_not_of("0123456789") == std::string::npos && options.group.size() < 10)
    group = static_cast<gid_t>(std::stoul(options.group));
  if (!group) Say("no group " + options.group + ": only root may use the service");

  int error = 0;
  platform::ControlServer::Limits limits;
  auto server = options.socketPath.empty()
                    ? platform::ControlServer::FromServiceManager(limits, &error)
                    : platform::ControlServer::Listen(options.socketPath, group ? 0660 : 0600, group, limits, &error);
  if (!server) {
    Say(options.socketPath.empty() ? std::string("no socket from the service manager (give --socket PATH)")
                                   : "cannot listen at " + options.socketPath + ": " + std::strerror(error));
    return 1;
  }

  tunnel::Services services = tunnel::SystemServices();
  services.launcher = std::make_shared<service::BoundLauncher>(services.launcher);
  services.dialer = platform::CreateSystemDialer(options.stateDir + "/ppp");
  services.folders = {options.dataDir, options.stateDir};
  services.hardened = true;
  // MAREVO_TRACE set: each step of a connect goes to standard error with a
  // monotonic time stamp, for timing the service from outside.
  std::function<void(const char*)> trace;
  if (std::getenv("MAREVO_TRACE")) {
    trace = [](const char* step) {
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      std::fprintf(stderr, "marevo-trace %.6f %s\n", std::chrono::duration<double>(now).count(), step);
      std::fflush(stderr);
    };
    services.connectStep = [trace](tunnel::ConnectStep step) {
      switch (step) {
        case tunnel::ConnectStep::kWorkerStarted: return trace("worker started");
        case tunnel::ConnectStep::kBeforeSpawn: return trace("before spawn");
        case tunnel::ConnectStep::kSpawned: return trace("spawned");
        case tunnel::ConnectStep::kManagementConnected: return trace("management connected");
        case tunnel::ConnectStep::kCredentialsSent: return trace("credentials sent");
      }
    };
  }
  tunnel::State().SetServices(services);

  auto machine = service::SystemMachine(options.dataDir);
  // A run that was killed: what it changed goes back now, but its leak
  // protection stays while its tunnel was wanted, until the owner's window
  // has brought the tunnel back (or the grace is over).
  const auto leftOver = ReadRecord(recordPath);
  const bool holdGuard = leftOver && leftOver->guard && leftOver->hold;
  if (leftOver) {
    Say("an earlier run ended without taking its tunnel down; taking it back");
    service::Restore(*leftOver, *machine,
                     holdGuard ? service::RestoreScope::kAllButGuard : service::RestoreScope::kAll, Say);
    if (!holdGuard) (void)::unlink(recordPath.c_str());
  }

  service::LoopSettings loopSettings;
  loopSettings.group = group;
  loopSettings.idleExit = options.idleExit;
  service::ServiceLoop loop(std::move(server), loopSettings);

  service::HostSettings hostSettings;
  hostSettings.grace = options.grace;
  hostSettings.wallSeconds = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  hostSettings.device = kDevice;
  hostSettings.saveRecord = [recordPath](const std::optional<service::TunnelRecord>& record) {
    if (!record) {
      (void)::unlink(recordPath.c_str());
    } else if (!fs::WriteFileAtomic(recordPath, service::SerializeRecord(*record))) {
      Say("cannot write " + recordPath + ": a crash now would leave the tunnel's changes behind");
    }
  };
  hostSettings.openVpnProcess = []() -> std::optional<std::pair<pid_t, std::uint64_t>> {
    const auto process = tunnel::State().openVpnProcess.Get();
    if (!process) return std::nullopt;
    const auto start = platform::ProcessStartTicks(process->Pid());
    if (!start) return std::nullopt;
    return std::make_pair(process->Pid(), *start);
  };
  hostSettings.engineIdle = [] { return tunnel::WaitForWorkers(0ms); };
  hostSettings.machine = machine;
  hostSettings.trace = trace;
  hostSettings.traffic = [interfaces = platform::MakeSystemNetInterfaces()](const std::string& device)
      -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    const auto traffic = interfaces->TrafficOf(device);
    if (!traffic) return std::nullopt;
    return std::make_pair(traffic->received, traffic->sent);
  };

  {
    service::TunnelHost host(tunnel::LocalEngine(), loop.GetInbox(), loop, hostSettings);
    service::ProbeRunner probes(loop.GetInbox(), loop, [] { return platform::MakeIcmpProber(); });
    loop.SetHost(&host);
    loop.SetProbes(&probes);
    if (holdGuard) host.HoldGuard(*leftOver);
    // The network and the machine's sleep, told on the watch's thread and
    // acted on in the loop.
    service::Inbox& inbox = loop.GetInbox();
    auto watch = platform::StartNetworkWatch(
        {[&inbox, &host] { inbox.Post([&host] { host.OnNetworkChanged(); }); },
         [&inbox, &host] { inbox.Post([&host] { host.OnResumed(); }); }});
    {
      std::lock_guard lock(hostMutex);
      hostForLog = &host;
    }
    std::atomic<bool> ending{false};
    std::thread signals([&] {
      const int signal = platform::WaitForTerminationSignal();
      if (ending) return;
      Say(std::string("signal ") + std::to_string(signal) + ": taking the tunnel down and leaving");
      loop.Stop();
    });
    Say("listening" + (options.socketPath.empty() ? std::string() : " at " + options.socketPath));
    loop.Run();
    watch.reset();
    ending = true;
    platform::RaiseTerminationSignal();  // lets the waiter go if it still waits
    signals.join();
    {
      std::lock_guard lock(hostMutex);
      hostForLog = nullptr;
    }
    loop.SetHost(nullptr);
    loop.SetProbes(nullptr);
  }
  (void)tunnel::WaitForWorkers(10s);
  log::SetLineObserver({});
  return 0;
}
