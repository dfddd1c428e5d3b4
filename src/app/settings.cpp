/*
 * Reads and writes the settings file and the service addresses. ReadSetting and WriteSetting are
 * the only paths to config/config.ini used here. LoadSettings and LoadTunnelSettings turn the
 * stored strings into members through ParseDecimal, and a missing key leaves the member's default
 * in place. PingTries and AutoPing are function-local statics shared by the whole process:
 * LoadSettings fills them and SaveSettings writes them back. The address part keeps the current
 * site and log-in URL in Guarded strings seeded from the built-in table, and LoadServiceAddresses
 * lays descrambled values from config/version.ini over those built-in ones.
 */
#include "app/settings.h"

#include <algorithm>
#include <climits>

#include "app/guarded.h"
#include "app/paths.h"
#include "app/scramble.h"
#include "platform/fs.h"
#include "platform/ini_store.h"
#include "platform/utf.h"

namespace mv::settings {

std::string ReadSetting(std::string_view key, std::string_view section) {
  // The default text marks an absent key, which becomes an empty string so that callers only need
  // to test empty().
  std::string v = ini::ReadString(paths::kConfigIni, section, key, "not found");
  if (v == "not found") return {};
  return utf::TruncateBytes(v, 1023);
}

void WriteSetting(std::string_view key, const std::optional<std::string>& value, std::string_view section) {
  (void)ini::WriteString(paths::kConfigIni, section, key, value);
}

// Example: " -12x" skips the blank, takes the minus sign, reads 12, stops at 'x' and returns -12.
int ParseDecimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\v' || text[i] == '\f'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    // Holding v at INT_MAX + 1 keeps v * 10 far below the long long limit however many digits
    // follow, and is just enough for INT_MIN: "-2147483648" gives exactly INT_MIN, while
    // "99999999999" stays at 2147483648 and saturates to INT_MAX below.
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

std::atomic<int>& PingTries() {
  // Initialised once on first call and never destroyed; it holds 5 until LoadSettings reads the
  // file.
  static std::atomic<int> v{5};
  return v;
}

std::atomic<int>& AutoPing() {
  static std::atomic<int> v{1};
  return v;
}

void LoadSettings(MainSettings& s) {
  auto text = [](const char* key, std::string& member) {
    if (std::string v = ReadSetting(key); !v.empty()) member = std::move(v);
  };
  // A generic lambda, so the same code assigns both plain int members and the std::atomic<int>
  // counters. It returns whether the key was present so the caller can write a default.
  auto number = [](const char* key, auto& member) {
    const std::string v = ReadSetting(key);
    if (v.empty()) return false;
    member = ParseDecimal(v);
    return true;
  };
  text("nasip", s.nasIp);
  text("framedip", s.framedIp);
  number("workmodel", s.workModel);
  number("switch_interval", s.switchInterval);
  number("skip_onfailed", s.skipOnFailed);
  number("rmb_log", s.rememberLog);
  number("loop_connect", s.loopConnect);
  // A missing "ping_tries" is written back as 5, so the file holds the value the next time it is
  // read.
  if (!number("ping_tries", PingTries())) {
    PingTries() = 5;
    WriteSetting("ping_tries", "5");
  }
  s.switchInterval = std::min(s.switchInterval, kMaxSwitchIntervalSeconds);
  // Example: a file value of 250 is read into PingTries and then lowered to 99.
  PingTries() = std::min(PingTries().load(), kMaxPingTries);
  // As with ping_tries, a missing key both resets the counter and stores the default.
  if (!number("auto_ping", AutoPing())) {
    AutoPing() = 1;
    WriteSetting("auto_ping", "1");
  }
}

void SaveSettings(int useIpsec) {
  WriteSetting("auto_ping", std::to_string(AutoPing().load()));
  WriteSetting("ping_tries", std::to_string(PingTries().load()));
  WriteSetting("use_ipsec", std::to_string(useIpsec));
}

TunnelSettings LoadTunnelSettings() {
  TunnelSettings t;
  auto flag = [](const char* key, bool& member) {
    const std::string v = ReadSetting(key);
    // Only the exact strings "0" and "1" count; "yes", "2" or an empty value keep the member's
    // default.
    if (v == "0" || v == "1") member = v == "1";
  };
  flag("auto_reconnect", t.autoReconnect);
  flag("leak_protect", t.leakProtect);
  flag("leak_protect_dialup", t.leakProtectDialup);
  flag("allow_lan", t.allowLan);
  const std::string interval = ReadSetting("reconnect_interval");
  const int seconds = ParseDecimal(interval);
  // Example: "0", "abc" (parsed as 0) and "7200" all fail the range test and keep the default of 5
  // seconds; "30" is taken.
  if (!interval.empty() && seconds >= 1 && seconds <= kMaxReconnectInterval) t.reconnectInterval = seconds;
  return t;
}

void SaveReconnectSettings(bool autoReconnect, int intervalSeconds) {
  WriteSetting("auto_reconnect", autoReconnect ? "1" : "0");
  WriteSetting("reconnect_interval", std::to_string(intervalSeconds));
}

}  // namespace mv::settings

namespace mv::addr {
namespace {

Guarded<std::string>& Site() {
  // Seeded from the built-in site the first time it is used, so it holds that value until
  // SetCurrentSite replaces it.
  static Guarded<std::string> v{BuiltInAddresses().site};
  return v;
}

Guarded<std::string>& Login() {
  static Guarded<std::string> v{BuiltInAddresses().login};
  return v;
}

}  // namespace

const BuiltIn& BuiltInAddresses() {
  // The macros are fixed when the program is built, so every call returns the same table.
  static constexpr BuiltIn kBuiltIn{MV_SITE_ADDRESS, MV_LOGIN_ADDRESS, MV_AD_ADDRESS, MV_VERSION_ADDRESS,
                                    MV_DOWNLOAD_ADDRESS};
  return kBuiltIn;
}

std::string CurrentSite() { return Site().Get(); }
void SetCurrentSite(std::string site) { Site().Set(std::move(site)); }
std::string CurrentLoginUrl() { return Login().Get(); }
void SetCurrentLoginUrl(std::string url) { Login().Set(std::move(url)); }

std::optional<std::string> ReadScrambledUrl(const std::string& file, std::string_view key,
                                            std::string_view missingMark) {
  // 2048 characters is the reader's buffer; longer values are cut.
  const std::string stored =
      utf::TruncateUtf16(ini::ReadString(file, "URL", key, missingMark), 2047);
  // ReadString hands back missingMark itself when the key is absent, so finding the mark in the
  // value detects a missing key. A stored value that contains the mark is refused the same way.
  if (stored.empty() || stored.find(missingMark) != std::string::npos) return std::nullopt;
  return DescrambleAddress(stored);
}

ServiceAddresses LoadServiceAddresses() {
  // Starts from the built-in values with versionFileFound false, so an absent version file returns
  // those unchanged.
  ServiceAddresses out{false, BuiltInAddresses().site, BuiltInAddresses().ad};
  if (!fs::PathExists(paths::kVersionIni)) return out;
  out.versionFileFound = true;
  if (auto site = ReadScrambledUrl(paths::kVersionIni, "site", "site未知")) out.site = std::move(*site);
  if (auto ad = ReadScrambledUrl(paths::kVersionIni, "adURL", "adURL未知")) out.ad = std::move(*ad);
  return out;
}

}  // namespace mv::addr
