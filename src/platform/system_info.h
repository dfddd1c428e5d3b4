#pragma once
#include <string>
#include <string_view>

namespace mv::sys {

// The locale id of the user's locale (LC_ALL, LC_MESSAGES, LANG in that
// order); 0 when it names none we know.
unsigned SystemLocaleId();
// Pure mapping from a locale name such as "zh_CN.UTF-8" to its id.
unsigned LocaleIdFromName(std::string_view name);

struct ProxyConfig {
  std::string proxy;   // proxy server list, empty when none is set
  std::string bypass;  // bypass list (no_proxy), empty when none
};
// The user's proxy configuration, taken from the environment.
ProxyConfig UserProxyConfig();

// This process's id (for names that must not clash with another copy's).
int ProcessId();

// A 32-bit build running on a 64-bit kernel.
bool IsWow64();

// The process runs with the administrator's rights (effective user root).
bool RunningAsAdministrator();

// Hands a line to the system's debugger output, where it has one.
void DebugOutput(std::string_view text);

}  // namespace mv::sys
