/*
 * Reads and changes IPv4 routes in the main table over an rtnetlink socket. FindDefaultRouteIn
 * dumps the routes and picks the default route with the lowest metric that does not leave through
 * a tun device; FindDefaultRoute turns it into an interface name and a dotted gateway. ApplyRoutes
 * adds or deletes each row. It fills a missing gateway or interface from a recorded default route
 * or, looked up once on demand, from that dump, and it tallies successes and failures in a report.
 */
#include "platform/route_apply.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>

#include "platform/linux/netlink.h"

namespace mv::routes {
namespace {

// Caps only the stored messages; report.failed still counts every failure.
constexpr std::size_t kMaxErrors = 20;

using Netlink = platform::netlink::Socket;
using platform::netlink::AddAttr;

// Header, route message and room for the attributes ApplyRoutes appends: destination, gateway,
// interface and metric, 4 data bytes each.
struct RouteRequest {
  nlmsghdr header;
  rtmsg route;
  char attrs[256];
};

// Asks for one link and reads the kind nested in IFLA_LINKINFO; a failed request or a link without
// a kind leaves the answer false.
bool IsTunDevice(Netlink& nl, int ifindex) {
  struct {
    nlmsghdr header;
    ifinfomsg info;
    char attrs[64];
  } req{};
  req.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  req.header.nlmsg_type = RTM_GETLINK;
  req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  req.info.ifi_family = AF_UNSPEC;
  req.info.ifi_index = ifindex;
  bool tun = false;
  nl.Request(&req.header, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type != IFLA_LINKINFO) continue;
      int inner = static_cast<int>(RTA_PAYLOAD(a));
      for (auto* b = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(b, inner); b = RTA_NEXT(b, inner)) {
        // The kind's payload includes its NUL, so comparing that many bytes matches "tun" itself
        // and not a longer kind that starts with it.
        if (b->rta_type == IFLA_INFO_KIND &&
            std::strncmp(static_cast<const char*>(RTA_DATA(b)), "tun", RTA_PAYLOAD(b)) == 0)
          tun = true;
      }
    }
  });
  return tun;
}

struct DefaultRoute {
  std::uint32_t gateway = 0;  // network order; 0 for a route without one
  int ifindex = 0;
};

std::optional<DefaultRoute> FindDefaultRouteIn(Netlink& nl) {
  struct {
    nlmsghdr header;
    rtmsg route;
  } req{};
  req.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.header.nlmsg_type = RTM_GETROUTE;
  req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.route.rtm_family = AF_INET;
  struct Candidate {
    DefaultRoute route;
    std::uint32_t metric;
  };
  std::vector<Candidate> found;
  nl.Request(&req.header, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
    // Only IPv4 unicast routes with prefix length 0 are default routes.
    if (r->rtm_family != AF_INET || r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) return;
    Candidate c{{}, 0};
    // Starts from the 8-bit header field; RTA_TABLE replaces it when present, since table ids
    // above 255 only fit there. A route without RTA_PRIORITY keeps metric 0.
    std::uint32_t table = r->rtm_table;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == RTA_GATEWAY) std::memcpy(&c.route.gateway, RTA_DATA(a), 4);
      if (a->rta_type == RTA_OIF) std::memcpy(&c.route.ifindex, RTA_DATA(a), 4);
      if (a->rta_type == RTA_PRIORITY) std::memcpy(&c.metric, RTA_DATA(a), 4);
      if (a->rta_type == RTA_TABLE) std::memcpy(&table, RTA_DATA(a), 4);
    }
    if (table == RT_TABLE_MAIN && c.route.ifindex > 0) found.push_back(c);
  });
  std::optional<Candidate> best;
  // Links are checked only after the dump has ended, each with its own request on the same socket.
  // The lowest metric wins and ties keep the first one seen. Example: tun0 at 0, eth0 at 100 and
  // wlan0 at 600 give eth0.
  for (const auto& c : found) {
    if (IsTunDevice(nl, c.route.ifindex)) continue;
    if (!best || c.metric < best->metric) best = c;
  }
  if (!best) return std::nullopt;
  return best->route;
}

}  // namespace

std::optional<platform::NetInterfaces::DefaultRoute> FindDefaultRoute() {
  Netlink nl;
  if (!nl.Ok()) return std::nullopt;
  const auto found = FindDefaultRouteIn(nl);
  if (!found) return std::nullopt;
  char name[IF_NAMESIZE] = {};
  // An interface that vanished since the dump yields no route.
  if (!::if_indextoname(static_cast<unsigned>(found->ifindex), name)) return std::nullopt;
  platform::NetInterfaces::DefaultRoute route;
  route.interface = name;
  // A zero gateway, meaning a route straight onto the link, leaves the gateway string empty.
  if (found->gateway) route.gateway = FormatDottedQuad(ntohl(found->gateway));
  return route;
}

ApplyReport ApplyRoutes(const std::vector<RouteRow>& rows,
                        const std::optional<platform::NetInterfaces::DefaultRoute>& recorded) {
  ApplyReport report;
  // Counts the failure and, for the first kMaxErrors, records it as "network/prefix: reason".
  auto fail = [&report](const RouteRow& row, const std::string& why) {
    ++report.failed;
    if (report.errors.size() < kMaxErrors)
      report.errors.push_back(FormatDottedQuad(row.network) + "/" + std::to_string(row.prefix) +
                              ": " + why);
  };
  Netlink nl;
  if (!nl.Ok()) {
    for (const auto& row : rows) fail(row, std::strerror(errno));
    return report;
  }
  // An empty outer optional means not looked up yet; an empty inner one means looked up and none
  // found, so a failed lookup is not repeated for each row.
  std::optional<std::optional<DefaultRoute>> defaultRoute;  // looked up once, when needed
  std::string defaultError = "no default route";
  if (recorded) {
    // The route noted before the tunnel: its interface must still be there.
    DefaultRoute r;
    // An empty recorded gateway means a link route with gateway 0. An unparsable gateway or a
    // vanished interface sets the inner value empty, so rows needing the default fail with
    // defaultError.
    const auto gateway = recorded->gateway.empty() ? std::optional<std::uint32_t>(0)
                                                   : ParseDottedQuad(recorded->gateway);
    r.ifindex = static_cast<int>(::if_nametoindex(recorded->interface.c_str()));
    if (gateway && r.ifindex != 0) {
      r.gateway = htonl(*gateway);
      defaultRoute = r;
    } else {
      defaultRoute = std::optional<DefaultRoute>();
      defaultError = "no interface " + recorded->interface + " of the default route";
    }
  }
  for (const auto& row : rows) {
    std::uint32_t gateway = 0;  // network order
    int ifindex = 0;
    if (!row.gateway || row.interface.empty()) {
      if (!defaultRoute) defaultRoute = FindDefaultRouteIn(nl);
      if (!*defaultRoute) {
        fail(row, defaultError);
        continue;
      }
      gateway = (*defaultRoute)->gateway;
      ifindex = (*defaultRoute)->ifindex;
    }
    if (row.gateway) gateway = htonl(*row.gateway);
    if (!row.interface.empty()) {
      ifindex = static_cast<int>(::if_nametoindex(row.interface.c_str()));
      if (ifindex == 0) {
        fail(row, "no interface " + row.interface);
        continue;
      }
    }
    RouteRequest req{};
    const bool add = row.op == RouteRow::Op::kAdd;
    req.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.header.nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
    // CREATE with REPLACE lets an add overwrite an existing route for the same destination instead
    // of failing with EEXIST.
    req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_REPLACE : 0);
    req.route.rtm_family = AF_INET;
    req.route.rtm_dst_len = static_cast<unsigned char>(row.prefix);
    req.route.rtm_table = RT_TABLE_MAIN;
    req.route.rtm_protocol = RTPROT_STATIC;
    req.route.rtm_scope = gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    req.route.rtm_type = RTN_UNICAST;
    // For a delete, RT_SCOPE_NOWHERE lets the kernel match the route whatever scope it was added
    // with.
    if (!add) req.route.rtm_scope = RT_SCOPE_NOWHERE;
    const std::uint32_t dst = htonl(row.network);
    AddAttr(&req.header, RTA_DST, &dst, 4);
    if (gateway) AddAttr(&req.header, RTA_GATEWAY, &gateway, 4);
    if (ifindex) AddAttr(&req.header, RTA_OIF, &ifindex, 4);
    if (row.metric) AddAttr(&req.header, RTA_PRIORITY, &*row.metric, 4);
    const int err = nl.Request(&req.header);
    // Deleting a route that is already gone returns ESRCH and still counts as applied.
    if (err == 0 || (!add && err == ESRCH)) {
      ++report.applied;
    } else {
      fail(row, std::strerror(err));
    }
  }
  return report;
}

}  // namespace mv::routes
