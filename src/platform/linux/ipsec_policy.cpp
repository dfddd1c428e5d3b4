/*
 * Keeps one 32-bit policy value in a section of an INI file whose path a process-wide override can
 * replace. SetPolicyFilePath stores the override under a mutex, and PolicyFilePath reads it,
 * falling back to kDefaultPolicyFile when it is empty. ReadProhibitIpSec parses the stored string
 * as decimal or 0x hex, and WriteProhibitIpSec creates the missing parent folders before writing
 * the value in decimal. IpsecInUse derives its answer from the value's low byte.
 */
#include "platform/ipsec_policy.h"

#include "platform/fs.h"
#include "platform/ini_store.h"

#include <mutex>

namespace mv::platform::policy {
namespace {

struct PathOverride {
  std::mutex lock;
  std::string path;
};

PathOverride& Override() {
  static PathOverride o;
  return o;
}

// Takes decimal or "0x"/"0X" hex of at most 10 characters, so "4294967295" and "0xFFFFFFFF" both
// fit; signs, blanks and a bare "0x" (its 'x' is not a digit) give nullopt.
std::optional<std::uint32_t> ParseDword(const std::string& s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  for (std::size_t i = hex ? 2 : 0; i < s.size(); ++i) {
    const char c = s[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
  }
  // Ten decimal digits can exceed 32 bits, e.g. "9999999999", so the uint64 result is
  // range-checked here.
  if (v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

void SetPolicyFilePath(std::string path) {
  std::lock_guard guard(Override().lock);
  Override().path = std::move(path);
}

std::string PolicyFilePath() {
  std::string p;
  {
    std::lock_guard guard(Override().lock);
    p = Override().path;
  }
  return p.empty() ? std::string(kDefaultPolicyFile) : p;
}

std::optional<std::uint32_t> ReadProhibitIpSec() {
  // Default handed to ReadString so that an absent key can be told apart from a present one and
  // skips parsing.
  const std::string missing = "\x01missing";
  const std::string v = ini::ReadString(PolicyFilePath(), kPolicySection, kProhibitIpSec, missing);
  if (v == missing) return std::nullopt;
  return ParseDword(v);
}

bool WriteProhibitIpSec(std::uint32_t value) {
  const std::string file = PolicyFilePath();
  // Every missing folder on the way, as /etc/marevo may not exist yet.
  const std::string dir = fs::DirectoryPart(file);
  // Each prefix that ends before a '/' past the first character is created in turn, stopping at
  // the first folder that cannot be made.
  for (std::size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    if (!fs::DirectoryExists(part) && !fs::CreateDirectory(part)) return false;
  }
  return ini::WriteString(file, kPolicySection, kProhibitIpSec, std::to_string(value));
}

bool IpsecInUse() {
  const auto v = ReadProhibitIpSec();
  // Only a present, parsable value whose low byte is zero counts, e.g. 0x100 is in use and 1 is
  // not; a missing or malformed value means not in use.
  return v && (*v & 0xFFu) == 0;
}

}  // namespace mv::platform::policy
