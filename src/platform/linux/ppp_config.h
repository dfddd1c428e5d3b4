#pragma once
// Pure builders for the dial-up programs: the phonebook entry as the dialer
// understands it, and the exact options and configuration files handed to
// pppd, xl2tpd and the IKE daemon. No system calls here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/vici.h"

namespace mv::platform::ppp {

enum class Protocol { Pptp, L2tp };
enum class Encryption { None, Optional, Require, RequireMax };

// Authentication protocols the entry allows, as bits.
inline constexpr unsigned kAuthPap = 1u << 0;
inline constexpr unsigned kAuthChap = 1u << 1;
inline constexpr unsigned kAuthMsChap = 1u << 2;
inline constexpr unsigned kAuthMsChapV2 = 1u << 3;
inline constexpr unsigned kAuthEap = 1u << 4;

struct EntrySettings {
  std::string name;
  Protocol protocol = Protocol::Pptp;
  std::string server;
  unsigned auth = kAuthMsChapV2;
  Encryption encryption = Encryption::Require;
  bool defaultGateway = true;
  int mtu = 0;  // 0: pppd's own
  int mru = 0;
  int lcpEchoInterval = 30;
  int lcpEchoFailure = 4;
};

// An entry read from its phonebook section lines ("key=value"). `error` is 0
// or the remote-access error number that refuses the dial.
struct ParsedEntry {
  int error = 0;
  EntrySettings settings;
};
// `phoneNumber`, when not empty, replaces the entry's "PhoneNumber", as a
// number given with the dial overrides the phonebook's.
ParsedEntry ParseEntry(std::string_view entryName, const std::vector<std::string>& lines,
                       std::string_view phoneNumber);

// A dotted IPv4 address or a host name: the only server texts that go into
// a command line or configuration file.
bool IsValidServerAddress(std::string_view text);
// Entry names become file names: letters, digits, '.', '_' and '-' only.
bool IsValidEntryName(std::string_view text);
// A user name or password pppd can take from an options file.
bool IsValidPppWord(std::string_view text);

// One word of a pppd options file, in double quotes with '\' and '"' escaped.
std::string QuotePppWord(std::string_view text);

struct ToolPaths {
  std::string pppd = "/usr/sbin/pppd";
  std::string pptp = "/usr/sbin/pptp";
  std::string xl2tpd = "/usr/sbin/xl2tpd";
  std::string ip = "/usr/sbin/ip";
};

// Where one link's files live: a private folder per entry under the
// dialer's runtime folder.
struct LinkFiles {
  std::string dir;
  std::string pppOptions;
  std::string xl2tpdConf;
  std::string l2tpSecrets;
  std::string xl2tpdControl;
  std::string xl2tpdPid;
  std::string ikeConf;  // what was loaded into the IKE daemon, for reading
};
LinkFiles FilesFor(const std::string& runtimeDir, const std::string& entryName);

// The pppd options file. For PPTP it names pptp as the pty; for L2TP xl2tpd
// adds its own pty when it starts pppd.
std::string PppdOptions(const EntrySettings& entry, const std::string& userName, const std::string& password,
                        const ToolPaths& tools);
// The command that starts pppd for a PPTP link.
std::vector<std::string> PppdCommand(const ToolPaths& tools, const LinkFiles& files);

// xl2tpd's configuration: one LAC that dials the server at start.
std::string Xl2tpdConf(const EntrySettings& entry, const LinkFiles& files);
std::vector<std::string> Xl2tpdCommand(const ToolPaths& tools, const LinkFiles& files);

// IPsec for L2TP: the IKEv1 transport-mode connection protecting UDP port
// 1701, and the pre-shared key bound to the server's identity.
vici::Message IkeConnection(const EntrySettings& entry);
vici::Message IkeSharedKey(const EntrySettings& entry, const std::string& preSharedKey);

// The default route of /proc/net/route: gateway and device, when there is one.
struct DefaultRoute {
  std::string gateway;
  std::string device;
};
std::optional<DefaultRoute> ParseDefaultRoute(std::string_view procNetRoute);
// `ip route` commands that keep the tunnel's own packets to the server on
// the old default route while the tunnel takes over the default route.
std::vector<std::string> ServerRouteCommand(const ToolPaths& tools, bool add, const std::string& server,
                                            const DefaultRoute& route);

}  // namespace mv::platform::ppp
