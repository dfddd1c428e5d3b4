// The machine as the service changes it: the platform layer's packet
// filter, resolver, netlink and processes, and the engine's route helper.
#include <signal.h>

#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "platform/link_dns.h"
#include "platform/service_host.h"
#include "service/guard_rules.h"
#include "service/machine.h"
#include "tunnel/routes.h"
#include "tunnel/workers.h"

namespace mv::service {
namespace {

using namespace std::chrono_literals;

// Carries each Machine call to the platform layer or the engine's route helper; the packet filter
// and resolver objects are made once and kept for its lifetime.
class SystemMachineImpl final : public Machine {
 public:
  explicit SystemMachineImpl(std::string dataDir)
      : dataDir_(std::move(dataDir)),
        filter_(platform::MakeNftFilter()),
        dns_(platform::MakeResolvedLinkDns()) {}

  platform::FilterResult Filter(const std::string& script) override { return filter_->Apply(script); }
  bool ResolverAvailable() override { return dns_->Available(); }
  bool SetLinkDns(const std::string& link, const std::vector<std::string>& servers) override {
    return dns_->SetLink(link, servers);
  }
  bool RevertLinkDns(const std::string& link) override { return dns_->RevertLink(link); }
  std::vector<platform::DefaultRouteEntry> DefaultRoutes() override { return platform::DefaultRoutes(); }
  std::vector<platform::LinkAddress> LinkAddresses() override { return platform::LinkAddresses(); }
  bool HasHostRoute(const std::string& address) override { return platform::HasHostRoute(address); }
  bool DeleteHostRoute(const std::string& address) override { return platform::DeleteHostRoute(address); }
  bool ResetLink(const std::string& link) override { return platform::ResetLink(link); }

  std::vector<routes::Cidr> TableNetworks(const std::string& table) override {
    // A name with a slash is refused so the read stays inside dataDir/route; a missing file also
    // yields no networks.
    if (table.find('/') != std::string::npos) return {};
    const auto text = fs::ReadFile(dataDir_ + "/route/" + table);
    return text ? service::TableNetworks(*text) : std::vector<routes::Cidr>{};
  }

  void EndProcess(pid_t pid, std::uint64_t startTicks) override {
    // Nothing more is done when SIGTERM could not be sent for this pid and start time.
    if (!platform::SignalProcess(pid, startTicks, SIGTERM)) return;
    // Waits up to 50 × 100 ms = 5 s while the same process still runs, then sends SIGKILL
    // regardless, again tied to the start time.
    for (int i = 0; i < 50 && platform::ProcessStartTicks(pid) == startTicks; ++i) std::this_thread::sleep_for(100ms);
    (void)platform::SignalProcess(pid, startTicks, SIGKILL);
  }

  void DeleteSplitRoutes() override {
    // The deletion runs on the engine's workers; waiting up to 30 s lets the caller's later steps
    // follow it, and the wait's result is ignored.
    tunnel::RecordDefaultRoute();
    tunnel::DeleteRoutes();
    (void)tunnel::WaitForWorkers(30s);
  }

 private:
  std::string dataDir_;
  std::shared_ptr<platform::PacketFilter> filter_;
  std::shared_ptr<platform::LinkDns> dns_;
};

}  // namespace

// dataDir is where TableNetworks reads the route tables from.
std::shared_ptr<Machine> SystemMachine(std::string dataDir) {
  return std::make_shared<SystemMachineImpl>(std::move(dataDir));
}

}  // namespace mv::service
