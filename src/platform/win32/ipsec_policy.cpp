// On Windows the policy is the remote-access service's own registry value
// (REG_DWORD under HKEY_LOCAL_MACHINE). A policy file put elsewhere (tests,
// tools) is an INI file as on other systems.
#include "platform/ipsec_policy.h"

#include <mutex>

#include "platform/fs.h"
#include "platform/ini_store.h"
#include "platform/staged_file.h"
#include "platform/win32/wide.h"

namespace mv::platform::policy {
namespace {

constexpr const char* kRasManKey = "SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters";

// Guards the policy file path that the setter and the readers share across threads.
struct PathOverride {
  std::mutex lock;
  std::string path;
};

PathOverride& Override() {
  // The static is built on the first call, so the mutex exists before any caller locks it.
  static PathOverride o;
  return o;
}

// The 64-bit view also from a 32-bit process: the service reads that one.
constexpr REGSAM kView = KEY_WOW64_64KEY;

// Returns a copy taken under the lock, so the caller works on a stable string.
std::string OverridePath() {
  std::lock_guard guard(Override().lock);
  return Override().path;
}

std::optional<std::uint32_t> ReadFromFile(const std::string& file) {
  // The default starts with a control byte, so a missing key is told apart from every plain digit
  // string.
  const std::string missing = "\x01missing";
  const std::string v = ini::ReadString(file, kPolicySection, kProhibitIpSec, missing);
  // Only 1 to 10 decimal digits pass, so stoull cannot throw; "4294967296" passes here and is
  // refused next as above 32 bits.
  if (v == missing || v.empty() || v.size() > 10 || v.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long long n = std::stoull(v);
  if (n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

}  // namespace

void SetPolicyFilePath(std::string path) {
  std::lock_guard guard(Override().lock);
  Override().path = std::move(path);
}

std::string PolicyFilePath() {
  std::lock_guard guard(Override().lock);
  // With no override set, the registry key path under HKEY_LOCAL_MACHINE is reported in place of a
  // file.
  return Override().path.empty() ? std::string(kRasManKey) : Override().path;
}

std::optional<std::uint32_t> ReadProhibitIpSec() {
  // A set file path replaces the registry completely, for reading and writing alike.
  if (const std::string file = OverridePath(); !file.empty()) return ReadFromFile(file);
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, win32::Wide(kRasManKey).c_str(), 0, KEY_QUERY_VALUE | kView,
                      &key) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD type = 0, value = 0, size = sizeof value;
  const LONG rc = ::RegQueryValueExW(key, win32::Wide(kProhibitIpSec).c_str(), nullptr, &type,
                                     reinterpret_cast<BYTE*>(&value), &size);
  ::RegCloseKey(key);
  // Only a REG_DWORD of exactly four bytes is taken; any other type or size reads as no value.
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool WriteProhibitIpSec(std::uint32_t value) {
  if (const std::string file = OverridePath(); !file.empty()) {
    const std::string dir = fs::DirectoryPart(file);
    // The file's folder is made first; a bare file name has no folder part and skips this.
    if (!dir.empty() && !fs::CreateDirectories(dir)) return false;
    return ini::WriteString(file, kPolicySection, kProhibitIpSec, std::to_string(value));
  }
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, win32::Wide(kRasManKey).c_str(), 0, nullptr, 0,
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
  // Only the low byte decides: 0 and 0x100 mean in use, 1 does not, and an unreadable value means
  // not in use.
  return v && (*v & 0xFFu) == 0;
}

}  // namespace mv::platform::policy
