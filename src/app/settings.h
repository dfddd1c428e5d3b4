#pragma once
// The settings file "config/config.ini", section "Setting", and the service
// addresses: built in, current, and read from "config/version.ini".
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace mv::settings {

inline constexpr const char* kSection = "Setting";

// The value, or "" when missing or literally "not found". Values are cut to
// 1023 bytes.
std::string ReadSetting(std::string_view key, std::string_view section = kSection);
// nullopt deletes the key. The outcome is not reported: a failed write keeps
// the old value.
void WriteSetting(std::string_view key, const std::optional<std::string>& value,
                  std::string_view section = kSection);

// Signed decimal as the settings store it: leading blanks, one sign, digits
// up to the first other character; no digits gives 0. Saturates on overflow.
int ParseDecimal(std::string_view text);

// The largest values the file may set. A larger switch interval would
// overflow the switch timer's milliseconds; more echo requests than the
// settings dialog's two digits allow would only hold the latency test (and
// its memory) for hours.
inline constexpr int kMaxSwitchIntervalSeconds = 2147483647 / 1000;
inline constexpr int kMaxPingTries = 99;

// The main window's members that the settings file feeds.
struct MainSettings {
  std::string nasIp;
  std::string framedIp;
  int workModel = 0;
  int switchInterval = 30;
  int skipOnFailed = 1;
  int rememberLog = 1;
  int loopConnect = 0;
};

// Process-wide values (the latency probe and the advanced settings use them).
std::atomic<int>& PingTries();  // echo requests per server, default 5
std::atomic<int>& AutoPing();   // 1 = probe all servers when the main window opens

// Reads the keys of the main window start in their order; a missing or empty
// key leaves the member as it is; values above the limits above are taken as
// the limit. Writes the defaults of "ping_tries" and "auto_ping" when missing. (The caller then takes the IPsec choice from the
// system policy.)
void LoadSettings(MainSettings& s);
// The writes made when the session closes: auto_ping, ping_tries, use_ipsec.
void SaveSettings(int useIpsec);

// The tunnel's own settings, keys of this client (section "Setting"):
// "auto_reconnect" 1/0, "reconnect_interval" seconds, "leak_protect" for
// OpenVPN and "leak_protect_dialup" for PPTP and L2TP 1/0, "allow_lan" 1/0.
inline constexpr int kDefaultReconnectInterval = 5;
inline constexpr int kMaxReconnectInterval = 3600;
struct TunnelSettings {
  bool autoReconnect = true;
  int reconnectInterval = kDefaultReconnectInterval;  // 1..kMaxReconnectInterval
  bool leakProtect = true;
  // Off: dial-up hands its link to pppd, which names it only once it is up.
  bool leakProtectDialup = false;
  bool allowLan = true;
  bool operator==(const TunnelSettings&) const = default;
};
// What the file says; a missing key, or a value out of range, gives the
// default.
TunnelSettings LoadTunnelSettings();
// Writes the two reconnect keys at once (the advanced settings).
void SaveReconnectSettings(bool autoReconnect, int intervalSeconds);

}  // namespace mv::settings

namespace mv::addr {

struct BuiltIn {
  const char* site;
  const char* login;    // host + "/windows.php"
  const char* ad;
  const char* version;  // host + "/version.ini"
  const char* download;
};
const BuiltIn& BuiltInAddresses();

// The current site and log-in addresses: copies of the built-in ones until
// the log-in replaces them.
std::string CurrentSite();
void SetCurrentSite(std::string site);
std::string CurrentLoginUrl();
void SetCurrentLoginUrl(std::string url);

struct ServiceAddresses {
  bool versionFileFound = false;  // false: the caller shows "msg_no_version"
  std::string site;
  std::string ad;
};
// "site" and "adURL" of "config/version.ini", descrambled; the built-in
// values where the file or a key is missing.
ServiceAddresses LoadServiceAddresses();

// Reads one scrambled key of section "URL" of a version file; nullopt when
// missing or when the value contains `missingMark`.
std::optional<std::string> ReadScrambledUrl(const std::string& file, std::string_view key,
                                            std::string_view missingMark);

}  // namespace mv::addr
