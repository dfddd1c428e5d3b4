#include "service/guard_rules.h"

#include <algorithm>
#include <cstdio>

namespace mv::service {
namespace {

using routes::FormatDottedQuad;

bool IsDottedQuad(std::string_view text) {
  const auto value = routes::ParseDottedQuad(text);
  return value && FormatDottedQuad(*value) == text;
}

// Only the bytes an IPv6 address is written with: nothing that could end
// the rule it stands in. nft itself refuses one that is not an address.
bool LooksLikeIPv6(std::string_view text) {
  if (text.size() < 2 || text.size() > 45 || std::count(text.begin(), text.end(), ':') < 2) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  });
}

std::vector<std::string> Checked(const std::vector<std::string>& items, bool (*ok)(std::string_view)) {
  std::vector<std::string> out;
  for (const auto& item : items)
    if (ok(item) && std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
  return out;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The rule's start that matches packets going into (or, with `in`, coming
// from) the tunnel's link; "" when the link cannot be named.
std::string TunnelMatch(const GuardPlan& plan, bool in) {
  if (!SafeDeviceName(plan.device)) return "";
  const std::string key = in ? "iifname " : "oifname ";
  std::string match = key + Quoted(plan.device);
  if (plan.device.back() == '*' && !plan.uplink.empty() && plan.uplink.back() != '*' && SafeDeviceName(plan.uplink) &&
      plan.uplink.compare(0, plan.device.size() - 1, plan.device, 0, plan.device.size() - 1) == 0)
    match += " " + key + "!= " + Quoted(plan.uplink);
  return match;
}

// What carries the tunnel to its server.
std::vector<std::string> ServerRules(const GuardPlan& plan) {
  if (!IsDottedQuad(plan.server)) return {};
  const std::string to = "ip daddr " + plan.server + " ";
  const std::string port = std::to_string(plan.port);
  const bool portOk = plan.port >= 1 && plan.port <= 65535;
  switch (plan.type) {
    case 4:
      if (portOk) return {to + "udp dport " + port + " accept"};
      return {};
    case 5:
      if (portOk) return {to + "tcp dport " + port + " accept"};
      return {};
    case 1:  // PPTP: its control connection and GRE
      return {to + "tcp dport 1723 accept", to + "ip protocol gre accept"};
    case 3: {
      std::vector<std::string> rules = {to + "udp dport 1701 accept"};
      if (plan.ipsec) {
        rules.push_back(to + "udp dport { 500, 4500 } accept");
        rules.push_back(to + "ip protocol esp accept");
      }
      return rules;
    }
    default:
      return {};
  }
}

// Beside the links' own networks: what finds and reaches the devices of a
// local network (local multicast, mDNS and SSDP, broadcast).
constexpr const char* kLocal4 = "224.0.0.0/24, 239.255.255.250, 255.255.255.255";
constexpr const char* kLocal6 = "fe80::/10, ff02::/16";
constexpr const char* kDnsDrop = "meta l4proto { tcp, udp } th dport 53 drop";

// "a.b.c.d/p" with the address being its network.
bool IsNetwork4(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const auto address = routes::ParseDottedQuad(text.substr(0, slash));
  int prefix = -1;
  const auto digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  prefix = std::stoi(std::string(digits));
  return address && prefix <= 32 && routes::FormatDottedQuad(*address) == text.substr(0, slash) &&
         (*address & ~routes::MaskOfPrefix(prefix)) == 0;
}

bool IsNetwork6(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const auto digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoi(std::string(digits)) > 128)
    return false;
  return LooksLikeIPv6(text.substr(0, slash));
}

bool Private4(std::uint32_t address) {
  const struct {
    const char* network;
    int prefix;
  } ranges[] = {{"10.0.0.0", 8}, {"172.16.0.0", 12}, {"192.168.0.0", 16}, {"169.254.0.0", 16}};
  for (const auto& r : ranges)
    if ((address & routes::MaskOfPrefix(r.prefix)) == *routes::ParseDottedQuad(r.network)) return true;
  return false;
}

// What matches packets to the tunnel's resolvers, per family.
std::vector<std::string> ResolverMatches(const std::vector<std::string>& dns4, const std::vector<std::string>& dns6) {
  std::vector<std::string> out;
  if (!dns4.empty()) out.push_back("ip daddr { " + Join(dns4) + " } meta l4proto { tcp, udp } th dport 53");
  if (!dns6.empty()) out.push_back("ip6 daddr { " + Join(dns6) + " } meta l4proto { tcp, udp } th dport 53");
  return out;
}

// Rules both filter chains end with: DNS outside the tunnel goes nowhere,
// then what may leave directly.
void AppendDirect(std::string& out, const GuardPlan& plan, bool haveDirect) {
  out += "\t\t" + std::string(kDnsDrop) + "\n";
  if (haveDirect) out += "\t\tip daddr @direct accept\n";
  if (plan.lan) {
    const auto lan4 = Checked(plan.lan4, IsNetwork4);
    const auto lan6 = Checked(plan.lan6, IsNetwork6);
    out += "\t\tip daddr { " + (lan4.empty() ? "" : Join(lan4) + ", ") + kLocal4 + " } accept\n";
    out += "\t\tip6 daddr { " + std::string(kLocal6) + (lan6.empty() ? "" : ", " + Join(lan6)) + " } accept\n";
  }
}

}  // namespace

bool SafeDeviceName(std::string_view name) {
  std::string_view body = name;
  if (!body.empty() && body.back() == '*') body.remove_suffix(1);
  if (body.empty() || body.size() > 15) return false;
  return std::all_of(body.begin(), body.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

LocalNetworks LanNetworks(const std::vector<platform::LinkAddress>& addresses, std::string_view device) {
  LocalNetworks out;
  auto add = [](std::vector<std::string>& list, const std::string& network) {
    if (std::find(list.begin(), list.end(), network) == list.end()) list.push_back(network);
  };
  for (const auto& a : addresses) {
    const std::string_view body = device.empty() || device.back() != '*' ? device : device.substr(0, device.size() - 1);
    const bool tunnel = device.empty() ? false
                        : device.back() == '*' ? a.interface.compare(0, body.size(), body) == 0
                                               : a.interface == device;
    if (tunnel) continue;
    if (IsNetwork4(a.network)) {
      if (Private4(*routes::ParseDottedQuad(std::string_view(a.network).substr(0, a.network.find('/')))))
        add(out.v4, a.network);
    } else if (IsNetwork6(a.network)) {
      // fc00::/7: the first group begins with "fc" or "fd".
      const std::string first = a.network.substr(0, a.network.find(':'));
      if (first.size() == 4 && (first.rfind("fc", 0) == 0 || first.rfind("fd", 0) == 0)) add(out.v6, a.network);
    }
  }
  return out;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> MergeNetworks(std::vector<routes::Cidr> networks) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  ranges.reserve(networks.size());
  for (const auto& n : networks) {
    const int prefix = std::clamp(n.prefix, 0, 32);
    const std::uint32_t mask = routes::MaskOfPrefix(prefix);
    ranges.emplace_back(n.network & mask, (n.network & mask) | ~mask);
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && (merged.back().second == 0xFFFFFFFFu || r.first <= merged.back().second + 1)) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

std::vector<routes::Cidr> TableNetworks(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<routes::Cidr> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto parsed = routes::ParseRouteLine(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (parsed.kind == routes::ParsedLine::Kind::kRoute && parsed.row.op == routes::RouteRow::Op::kAdd)
      out.push_back({parsed.row.network, parsed.row.prefix});
  }
  return out;
}

std::string GuardRemovalScript() {
  // Adding first makes the delete good whether or not the table is there.
  return std::string("add table inet ") + kGuardTable + "\ndelete table inet " + kGuardTable + "\n";
}

std::string GuardScript(const GuardPlan& plan) {
  const auto dns4 = Checked(plan.dns4, IsDottedQuad);
  const auto dns6 = Checked(plan.dns6, LooksLikeIPv6);
  const auto direct = MergeNetworks(plan.direct);
  const std::string toTunnel = TunnelMatch(plan, false);
  const std::string fromTunnel = TunnelMatch(plan, true);

  std::string out = GuardRemovalScript();
  out += "table inet " + std::string(kGuardTable) + " {\n";
  if (!direct.empty()) {
    out += "\tset direct {\n\t\ttype ipv4_addr\n\t\tflags interval\n\t\telements = {";
    for (std::size_t i = 0; i < direct.size(); ++i) {
      const auto& [first, last] = direct[i];
      out += i % 8 == 0 ? "\n\t\t\t" : " ";
      out += FormatDottedQuad(first);
      if (last != first) out += "-" + FormatDottedQuad(last);
      if (i + 1 < direct.size()) out += ",";
    }
    out += "\n\t\t}\n\t}\n";
  }

  // Queries that would leave outside the tunnel go to its resolver; those
  // already headed into it, and those for this machine, stay as they are.
  if (!dns4.empty() || !dns6.empty()) {
    out += "\tchain dns {\n\t\ttype nat hook output priority -100; policy accept;\n";
    if (!toTunnel.empty()) out += "\t\t" + toTunnel + " return\n";
    for (const char* proto : {"udp", "tcp"}) {
      if (!dns4.empty())
        out += "\t\tip daddr != { 127.0.0.0/8, " + Join(dns4) + " } " + proto + " dport 53 dnat ip to " + dns4[0] +
               "\n";
      if (!dns6.empty())
        out += "\t\tip6 daddr != { ::1, " + Join(dns6) + " } " + proto + " dport 53 dnat ip6 to " + dns6[0] + "\n";
    }
    out += "\t}\n";
  }

  out += "\tchain out {\n\t\ttype filter hook output priority 0; policy drop;\n";
  out += "\t\toifname \"lo\" accept\n";
  if (!toTunnel.empty()) out += "\t\t" + toTunnel + " accept\n";
  for (const auto& rule : ServerRules(plan)) out += "\t\t" + rule + "\n";
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%08x", kProbeMark);
  out += "\t\tmeta mark " + std::string(mark) + " icmp type echo-request accept\n";
  // DHCP, and the neighbour discovery a link needs to work at all.
  out += "\t\tudp sport 68 udp dport 67 accept\n";
  out += "\t\tudp sport 546 udp dport 547 accept\n";
  out += "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
  // Queries sent to the tunnel's resolver above: the filter here still sees
  // the way they were to take, the next chain the way they take.
  for (const auto& match : ResolverMatches(dns4, dns6)) out += "\t\t" + match + " ct status dnat accept\n";
  AppendDirect(out, plan, !direct.empty());
  out += "\t}\n";

  // Those queries leave into the tunnel or not at all: while it is down
  // there is no route to its resolver but the default one. They leave with
  // the tunnel's own address, so that the answer comes back through it.
  const auto resolvers = ResolverMatches(dns4, dns6);
  if (!resolvers.empty() && !toTunnel.empty()) {
    out += "\tchain resolversource {\n\t\ttype nat hook postrouting priority 100; policy accept;\n";
    for (const auto& match : resolvers) out += "\t\t" + match + " ct status dnat " + toTunnel + " masquerade\n";
    out += "\t}\n";
  }
  if (!resolvers.empty()) {
    out += "\tchain resolver {\n\t\ttype filter hook postrouting priority 0; policy accept;\n";
    for (const auto& match : resolvers) {
      if (toTunnel.empty()) {
        out += "\t\t" + match + " drop\n";
        continue;
      }
      // Not into the tunnel's link (for a pattern: the uplink is not it).
      out += "\t\t" + match + " oifname != " + Quoted(plan.device) + " drop\n";
      if (toTunnel.find("!=") != std::string::npos)
        out += "\t\t" + match + " oifname " + Quoted(plan.uplink) + " drop\n";
    }
    out += "\t}\n";
  }

  // What this machine forwards for others (containers, virtual machines)
  // leaves through the tunnel too.
  out += "\tchain forward {\n\t\ttype filter hook forward priority 0; policy drop;\n";
  if (!toTunnel.empty()) out += "\t\t" + toTunnel + " accept\n";
  if (!fromTunnel.empty()) out += "\t\t" + fromTunnel + " accept\n";
  AppendDirect(out, plan, !direct.empty());
  out += "\t}\n}\n";
  return out;
}

}  // namespace mv::service
