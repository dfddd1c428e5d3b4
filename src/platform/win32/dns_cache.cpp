// Windows: "ipconfig /flushdns", started through the shell with a hidden window.
#include "platform/dns_cache.h"

#include <windows.h>
#include <shellapi.h>

#include <cerrno>
#include <cstdint>

namespace mv::platform {

int StartDnsCacheFlush() {
  const auto result = reinterpret_cast<std::intptr_t>(
      ::ShellExecuteW(nullptr, L"open", L"ipconfig", L"/flushdns", nullptr, SW_HIDE));
  return result > 32 ? 0 : (result == 0 ? ENOMEM : static_cast<int>(result));
}

}  // namespace mv::platform
