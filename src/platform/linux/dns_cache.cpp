// Linux: the cache is systemd-resolved's, flushed by its control tool.
#include "platform/dns_cache.h"

#include <unistd.h>

#include <cerrno>

#include "platform/spawn.h"

namespace mv::platform {

int StartDnsCacheFlush() {
  // Fixed places only: this may run as root, where a search path is not to
  // be trusted.
  for (const char* program : {"/usr/bin/resolvectl", "/bin/resolvectl"}) {
    if (::access(program, X_OK) == 0) return proc::StartDetached(program, {"flush-caches"}, "/");
  }
  return ENOENT;
}

}  // namespace mv::platform
