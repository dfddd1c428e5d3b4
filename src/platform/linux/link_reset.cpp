// What a tunnel's link and its server route look like to the kernel, and
// taking them back, over route netlink.
#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <net/if.h>

#include <optional>
#include <vector>

#include "platform/linux/netlink.h"
#include "platform/route_table.h"
#include "platform/service_host.h"

namespace mv::platform {
namespace {

using netlink::AddAttr;

// A netlink header followed by one of three message bodies, with room for attributes; only the
// body matching the header's type is filled, and zero-initialising it leaves every other field 0.
struct Request {
  nlmsghdr header;
  union {
    rtmsg route;
    ifaddrmsg address;
    ifinfomsg link;
  };
  char attrs[512];
};

// Copies of the messages a dump brought that `keep` wants, ready to be sent
// back with another type.
std::vector<std::vector<char>> Dump(netlink::Socket& nl, int type, int family,
                                    const std::function<bool(const nlmsghdr*)>& keep) {
  Request req{};
  req.header.nlmsg_type = static_cast<unsigned short>(type);
  // NLM_F_DUMP asks for every entry of the type; the family narrows it, and AF_UNSPEC covers IPv4
  // and IPv6 together.
  req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  if (type == RTM_GETADDR) {
    req.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    req.address.ifa_family = static_cast<unsigned char>(family);
  } else {
    req.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.route.rtm_family = static_cast<unsigned char>(family);
  }
  std::vector<std::vector<char>> kept;
  (void)nl.Request(&req.header, [&](const nlmsghdr* h) {
    // Each kept message is copied whole by its nlmsg_len, header, body and attributes, so it can
    // later be sent back unchanged but for type and flags.
    if (keep(h)) kept.emplace_back(reinterpret_cast<const char*>(h), reinterpret_cast<const char*>(h) + h->nlmsg_len);
  });
  return kept;
}

template <typename F>
void ForEachRouteAttr(const nlmsghdr* h, F f) {
  const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
  int len = static_cast<int>(RTM_PAYLOAD(h));
  for (auto* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) f(a);
}

bool InMainTable(const nlmsghdr* h) {
  // rtm_table holds only 8 bits, so an RTA_TABLE attribute, when present, gives the real table;
  // routes of any other table are left alone.
  std::uint32_t table = static_cast<const rtmsg*>(NLMSG_DATA(h))->rtm_table;
  ForEachRouteAttr(h, [&](const rtattr* a) {
    if (a->rta_type == RTA_TABLE) std::memcpy(&table, RTA_DATA(a), 4);
  });
  return table == RT_TABLE_MAIN;
}

// Sends a copied message back as `type` (a delete); its error, 0 for success.
int SendAs(netlink::Socket& nl, std::vector<char>& message, int type) {
  auto* h = reinterpret_cast<nlmsghdr*>(message.data());
  h->nlmsg_type = static_cast<unsigned short>(type);
  // The dump's flags are replaced so that the kernel acknowledges this single request with its
  // result.
  h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  return nl.Request(h);
}

std::optional<std::uint32_t> HostAddress(const std::string& address) {
  const auto value = routes::ParseDottedQuad(address);
  if (!value) return std::nullopt;
  // htonl puts the address in network order, the order the RTA_DST bytes are compared with by
  // memcmp.
  return htonl(*value);
}

std::vector<std::vector<char>> HostRoutes(netlink::Socket& nl, std::uint32_t dst) {
  return Dump(nl, RTM_GETROUTE, AF_INET, [dst](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return false;
    const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
    // Only IPv4 /32 routes in the main table whose destination equals the address match; their
    // gateway and device do not matter.
    if (r->rtm_family != AF_INET || r->rtm_dst_len != 32 || !InMainTable(h)) return false;
    bool match = false;
    ForEachRouteAttr(h, [&](const rtattr* a) {
      if (a->rta_type == RTA_DST && std::memcmp(RTA_DATA(a), &dst, 4) == 0) match = true;
    });
    return match;
  });
}

}  // namespace

bool ResetLink(const std::string& interface) {
  // A name of IFNAMSIZ characters or more cannot name a kernel interface, and if_nametoindex gives
  // 0 for an unknown one.
  if (interface.empty() || interface.size() >= IFNAMSIZ) return false;
  const int index = static_cast<int>(::if_nametoindex(interface.c_str()));
  if (index == 0) return false;
  netlink::Socket nl;
  if (!nl.Ok()) return false;
  // Its routes first (they may name its addresses), then its addresses,
  // then the link goes down.
  for (const int family : {AF_INET, AF_INET6}) {
    auto routes = Dump(nl, RTM_GETROUTE, family, [index](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE || !InMainTable(h)) return false;
      // A route without RTA_OIF keeps oif 0, which never equals a real index, so it is not
      // deleted.
      int oif = 0;
      ForEachRouteAttr(h, [&](const rtattr* a) {
        if (a->rta_type == RTA_OIF) std::memcpy(&oif, RTA_DATA(a), 4);
      });
      return oif == index;
    });
    // A failed delete does not stop the others or change the result.
    for (auto& route : routes) (void)SendAs(nl, route, RTM_DELROUTE);
  }
  // The link-local address is the kernel's own (made again when the link
  // comes up): it stays.
  auto addresses = Dump(nl, RTM_GETADDR, AF_UNSPEC, [index](const nlmsghdr* h) {
    const auto* a = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    return h->nlmsg_type == RTM_NEWADDR && static_cast<int>(a->ifa_index) == index && a->ifa_scope != RT_SCOPE_LINK;
  });
  for (auto& address : addresses) (void)SendAs(nl, address, RTM_DELADDR);
  // Flags 0 with ifi_change IFF_UP clears only the up flag; the result reflects this step alone,
  // not the deletes before it.
  Request down{};
  down.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  down.header.nlmsg_type = RTM_NEWLINK;
  down.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  down.link.ifi_family = AF_UNSPEC;
  down.link.ifi_index = index;
  down.link.ifi_flags = 0;
  down.link.ifi_change = IFF_UP;
  return nl.Request(&down.header) == 0;
}

bool HasHostRoute(const std::string& address) {
  const auto dst = HostAddress(address);
  netlink::Socket nl;
  return dst && nl.Ok() && !HostRoutes(nl, *dst).empty();
}

bool DeleteHostRoute(const std::string& address) {
  const auto dst = HostAddress(address);
  netlink::Socket nl;
  if (!dst || !nl.Ok()) return false;
  bool deleted = false;
  // SendAs is written first so that every matching route is deleted even after one succeeded; the
  // result is true when any delete succeeded.
  for (auto& route : HostRoutes(nl, *dst)) deleted = SendAs(nl, route, RTM_DELROUTE) == 0 || deleted;
  return deleted;
}

}  // namespace mv::platform
