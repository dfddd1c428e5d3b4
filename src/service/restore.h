#pragma once
// Taking back what a run of the service recorded and did not take back
// itself (it was killed, or the machine is being cleaned up by hand or by
// the package's removal): exactly what the record names, nothing else.
#include <functional>
#include <string>

#include "service/machine.h"
#include "service/tunnel_record.h"

namespace mv::service {

enum class RestoreScope {
  kAll,
  // Everything but the leak protection's table, which stays until the
  // tunnel's owner is back (or the grace is over).
  kAllButGuard,
};

// `say` is told each step taken, in words for the log.
void Restore(const TunnelRecord& record, Machine& machine, RestoreScope scope,
             const std::function<void(const std::string&)>& say);

}  // namespace mv::service
