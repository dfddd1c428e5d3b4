#include "platform/system_info.h"

#include "platform/win32/shell.h"

#include <windows.h>
#include <winhttp.h>

#include "platform/win32/wide.h"

namespace mv::sys {

// The system default locale, as the language choice of the first start wants it.
unsigned SystemLocaleId() { return static_cast<unsigned>(LANGIDFROMLCID(::GetSystemDefaultLCID())); }

// The current user's proxy configuration as the web transport sees it.
ProxyConfig UserProxyConfig() {
  ProxyConfig cfg;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&ie)) return cfg;
  if (ie.lpszProxy) cfg.proxy = win32::Narrow(ie.lpszProxy);
  if (ie.lpszProxyBypass) cfg.bypass = win32::Narrow(ie.lpszProxyBypass);
  for (LPWSTR s : {ie.lpszAutoConfigUrl, ie.lpszProxy, ie.lpszProxyBypass})
    if (s) ::GlobalFree(s);
  return cfg;
}

int ProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

// Looked up at run time: systems before XP SP2 do not have it.
bool IsWow64() {
  using Fn = BOOL(WINAPI*)(HANDLE, PBOOL);
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32");
  if (!kernel) return false;
  const auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(kernel, "IsWow64Process")));
  BOOL wow = FALSE;
  return fn && fn(::GetCurrentProcess(), &wow) && wow;
}

// Elevated: the manifest's request for administrator rights was granted (or
// the account has them without User Account Control).
bool RunningAsAdministrator() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL ok = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  ::CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

void DebugOutput(std::string_view text) { win32::DebugOutput(text); }

}  // namespace mv::sys
