/*
 * Takes back what a tunnel record names, in a fixed order, telling `say` each step. OpenVPN ends
 * first, then the split routes, the resolver settings, the link and the server's host route go.
 * The leak protection's table goes only with scope kAll. Most failures are ignored so that later
 * steps still run.
 */
#include "service/restore.h"

#include "service/guard_rules.h"

namespace mv::service {

void Restore(const TunnelRecord& record, Machine& machine, RestoreScope scope,
             const std::function<void(const std::string&)>& say) {
  auto tell = [&say](const std::string& what) {
    if (say) say(what);
  };
  // The tunnel's program first: it would put back what is taken away.
  if (record.openVpnPid > 0) {
    tell("ending OpenVPN (process " + std::to_string(record.openVpnPid) + ")");
    machine.EndProcess(record.openVpnPid, record.openVpnStart);
  }
  if (record.routesBefore) {
    tell("deleting the split routes (delroute.tem)");
    machine.DeleteSplitRoutes();
  }
  if (!record.dnsLink.empty()) {
    tell("taking back the resolver's settings of " + record.dnsLink);
    (void)machine.RevertLinkDns(record.dnsLink);
  }
  if (!record.device.empty()) {
    tell("resetting the link " + record.device);
    (void)machine.ResetLink(record.device);
  }
  // Checked first: the route may already be gone, and then there is nothing to delete.
  if (!record.serverRoute.empty() && machine.HasHostRoute(record.serverRoute)) {
    tell("deleting the route to " + record.serverRoute);
    (void)machine.DeleteHostRoute(record.serverRoute);
  }
  if (record.guard && scope == RestoreScope::kAll) {
    tell("removing the leak protection's table");
    const auto result = machine.Filter(GuardRemovalScript());
    if (!result.ok) tell("the table could not be removed: " + result.error);
  }
}

}  // namespace mv::service
