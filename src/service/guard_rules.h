#pragma once
// The leak protection's packet filter: one nftables table of the service's
// own, written whole from what the tunnel needs and replaced in one
// transaction. While it is in place nothing leaves the machine but the
// tunnel's traffic, the traffic to the tunnel's server, loopback, DHCP, the
// local network (when allowed), the addresses split routing sends direct,
// and the service's own latency probes; DNS outside the tunnel is turned to
// the tunnel's resolver or refused. Pure text: the platform layer hands it
// to nft.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network_watch.h"
#include "platform/route_table.h"

namespace mv::service {

// The table's name, in the "inet" family; no other table is ever touched.
inline constexpr const char* kGuardTable = "marevo_guard";
// The mark the service puts on its probes' socket; a user's process cannot
// set a mark.
inline constexpr std::uint32_t kProbeMark = 0x6d760001;

struct GuardPlan {
  int type = 0;            // connection type: 1 PPTP, 3 L2TP, 4 OpenVPN UDP, 5 OpenVPN TCP
  std::string server;      // dotted IPv4
  int port = 0;            // OpenVPN's port
  bool ipsec = false;      // L2TP runs inside IPsec
  // The tunnel's link: a name, or a name pattern ending in "*" (dial-up).
  std::string device;
  // The link the default route used before the tunnel; a pattern never
  // takes it in (a PPPoE uplink is a "ppp" link too).
  std::string uplink;
  // The local network stays reachable: the private networks the machine's
  // own links are on ("192.168.1.0/24", "fd00:1::/64"), link-local
  // addresses and the local multicast that finds printers.
  bool lan = true;
  std::vector<std::string> lan4;
  std::vector<std::string> lan6;
  std::vector<routes::Cidr> direct;  // split routing's addresses, let out directly
  // The tunnel's resolvers (dotted IPv4 / IPv6): DNS sent elsewhere is sent
  // there instead. Empty: DNS outside the tunnel is refused.
  std::vector<std::string> dns4;
  std::vector<std::string> dns6;
  bool operator==(const GuardPlan&) const = default;
};

// The nft script that puts the table in place, replacing any table of that
// name in the same transaction ("add", "delete", then the table), so there
// is no moment without it. Values that could not be written safely (a
// device name with odd bytes, an address that is not one) are left out of
// the rules that would name them: the filter is never looser for them.
std::string GuardScript(const GuardPlan& plan);

// The script that takes the table away; fine when it is not there.
std::string GuardRemovalScript();

// Address ranges, merged and sorted: overlapping and adjacent networks
// become one range (first, last), host order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> MergeNetworks(std::vector<routes::Cidr> networks);

// The networks a route table adds (its "ADD" rows); other rows, comments
// and lines that are not rows are passed over.
std::vector<routes::Cidr> TableNetworks(std::string_view tableText);

// A name nft can take in quotes: a link name (at most 15 bytes of letters,
// digits and ".-_"), optionally ending in "*".
bool SafeDeviceName(std::string_view name);

// The local networks of the machine's links: the private ones (IPv4
// 10/8, 172.16/12, 192.168/16, 169.254/16; IPv6 fc00::/7) that are not on
// the tunnel's link (`device`, a name or pattern). Private networks beyond
// a router are no part of them: they are reached through the tunnel.
struct LocalNetworks {
  std::vector<std::string> v4, v6;
  bool operator==(const LocalNetworks&) const = default;
};
LocalNetworks LanNetworks(const std::vector<platform::LinkAddress>& addresses, std::string_view device);

}  // namespace mv::service
