#include "platform/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace mv::sys {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

unsigned SystemLocaleId() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string v = Env(var);
    if (!v.empty()) return LocaleIdFromName(v);
  }
  return 0;
}

ProxyConfig UserProxyConfig() {
  ProxyConfig cfg;
  // Both spellings are in use; the lower-case one is the more common.
  auto get = [](const char* lower, const char* upper) {
    std::string v = Env(lower);
    return v.empty() ? Env(upper) : v;
  };
  const std::string http = get("http_proxy", "HTTP_PROXY");
  const std::string https = get("https_proxy", "HTTPS_PROXY");
  const std::string all = get("all_proxy", "ALL_PROXY");
  // Listed the way the original platform lists per-scheme proxies.
  auto add = [&cfg](std::string_view scheme, const std::string& v) {
    if (v.empty()) return;
    if (!cfg.proxy.empty()) cfg.proxy += ';';
    cfg.proxy += scheme;
    cfg.proxy += '=';
    cfg.proxy += v;
  };
  if (!http.empty() && https.empty() && all.empty()) {
    cfg.proxy = http;
  } else {
    add("http", http);
    add("https", https);
    add("all", all);
  }
  cfg.bypass = get("no_proxy", "NO_PROXY");
  return cfg;
}

int ProcessId() { return static_cast<int>(::getpid()); }

bool IsWow64() {
  if constexpr (sizeof(void*) == 8) return false;
  struct utsname u {};
  if (::uname(&u) != 0) return false;
  const std::string m = u.machine;
  return m == "x86_64" || m == "aarch64" || m == "ppc64le" || m == "s390x";
}

bool RunningAsAdministrator() { return ::geteuid() == 0; }

// No debugger channel here: the callers' copy on standard error serves.
void DebugOutput(std::string_view) {}

}  // namespace mv::sys
