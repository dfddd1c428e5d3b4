// On Windows the policy is the remote-access service's own registry value
// (REG_DWORD under HKEY_LOCAL_MACHINE). The "file path" of the interface
// names the key below HKEY_LOCAL_MACHINE instead, so tests can use a key of
// their own.
#include "platform/ipsec_policy.h"

#include <mutex>

#include "platform/win32/wide.h"

namespace mv::platform::policy {
namespace {

constexpr const char* kRasManKey = "SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters";

struct PathOverride {
  std::mutex lock;
  std::string path;
};

PathOverride& Override() {
  static PathOverride o;
  return o;
}

// The 64-bit view also from a 32-bit process: the service reads that one.
constexpr REGSAM kView = KEY_WOW64_64KEY;

}  // namespace

void SetPolicyFilePath(std::string path) {
  std::lock_guard guard(Override().lock);
  Override().path = std::move(path);
}

std::string PolicyFilePath() {
  std::lock_guard guard(Override().lock);
  return Override().path.empty() ? std::string(kRasManKey) : Override().path;
}

std::optional<std::uint32_t> ReadProhibitIpSec() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, win32::Wide(PolicyFilePath()).c_str(), 0, KEY_QUERY_VALUE | kView,
                      &key) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD type = 0, value = 0, size = sizeof value;
  const LONG rc = ::RegQueryValueExW(key, win32::Wide(kProhibitIpSec).c_str(), nullptr, &type,
                                     reinterpret_cast<BYTE*>(&value), &size);
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool WriteProhibitIpSec(std::uint32_t value) {
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, win32::Wide(PolicyFilePath()).c_str(), 0, nullptr, 0,
                        KEY_SET_VALUE | kView, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  const DWORD v = value;
  const LONG rc = ::RegSetValueExW(key, win32::Wide(kProhibitIpSec).c_str(), 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&v), sizeof v);
  ::RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

bool IpsecInUse() {
  const auto v = ReadProhibitIpSec();
  return v && (*v & 0xFFu) == 0;
}

}  // namespace mv::platform::policy
