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

unsigned LocaleIdFromName(std::string_view name) {
  // "zh_CN.UTF-8@euro" -> "zh_CN"
  const auto cut = name.find_first_of(".@");
  if (cut != std::string_view::npos) name = name.substr(0, cut);
  struct Row {
    std::string_view name;
    unsigned id;
  };
  static constexpr Row kIds[] = {
      {"zh_TW", 1028}, {"zh_HK", 1028}, {"zh_MO", 1028}, {"en_US", 1033}, {"zh_CN", 2052},
      {"zh_SG", 2052}, {"ja_JP", 1041}, {"ko_KR", 1042}, {"de_DE", 1031}, {"fr_FR", 1036},
      {"es_ES", 3082}, {"it_IT", 1040}, {"ru_RU", 1049}, {"pt_BR", 1046}, {"en_GB", 2057},
      {"en_AU", 3081}, {"en_CA", 4105}, {"nl_NL", 1043}, {"pl_PL", 1045}, {"tr_TR", 1055},
  };
  for (const auto& row : kIds)
    if (row.name == name) return row.id;
  return 0;
}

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

}  // namespace mv::sys
