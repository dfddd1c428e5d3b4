#pragma once
// The machine-wide IPsec policy of the dial-up tunnels: the value
// "ProhibitIpSec" (0: L2TP uses IPsec with a pre-shared key, else not) kept
// in a small INI file under /etc/marevo. The dialer and the settings read it
// from the same place.
#include <cstdint>
#include <optional>
#include <string>

namespace mv::platform::policy {

inline constexpr const char* kDefaultPolicyFile = "/etc/marevo/policy.ini";
inline constexpr const char* kPolicySection = "RasMan";
inline constexpr const char* kProhibitIpSec = "ProhibitIpSec";

// Puts the policy file elsewhere (tests, tools); "" restores the default.
void SetPolicyFilePath(std::string path);
std::string PolicyFilePath();

// The value, or nullopt when the file or value is missing or not a number.
std::optional<std::uint32_t> ReadProhibitIpSec();
// Writes the value, creating the folder and file when needed.
[[nodiscard]] bool WriteProhibitIpSec(std::uint32_t value);

// True when the value exists and its lowest byte is 0.
bool IpsecInUse();

}  // namespace mv::platform::policy
