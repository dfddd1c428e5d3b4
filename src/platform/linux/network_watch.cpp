// Route netlink's multicast groups for links, addresses and routes, and
// logind's sleep signal on the system bus (sd-bus), in one poll loop.
#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/linux/netlink.h"
#include "platform/network_watch.h"
#include "platform/route_table.h"

namespace mv::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Changes come in bursts (a link going down takes its addresses and routes
// with it); they are told once this long after the last.
constexpr auto kSettle = 300ms;
// A system bus that is not there (yet) is looked for again this often.
constexpr auto kBusRetry = 10s;

// Watches the network on its own thread. Messages from the link, IPv4 address and IPv4 route
// groups are counted but not read, and networkChanged fires once, kSettle after the last of a
// burst. logind's PrepareForSleep with false fires resumed at once. The thread alone touches the
// bus, and the destructor stops it through the eventfd before closing anything.
class LinuxNetworkWatch final : public NetworkWatch {
 public:
  explicit LinuxNetworkWatch(WatchHandlers handlers) : handlers_(std::move(handlers)) {
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (netlink_ >= 0) {
      sockaddr_nl local{};
      local.nl_family = AF_NETLINK;
      // Only the multicast groups are bound. If bind fails, netlink_ stays -1, poll skips that
      // slot, and no change is ever told, while the bus part still runs.
      local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
      if (::bind(netlink_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(netlink_);
        netlink_ = -1;
      }
    }
    // The thread starts last, once every descriptor it polls has been set.
    thread_ = std::thread([this] { Run(); });
  }

  ~LinuxNetworkWatch() override {
    const std::uint64_t one = 1;
    // The written 1 makes the eventfd readable, which ends Run at its next poll. join must come
    // before the closes below, since the thread still uses bus_ and netlink_.
    if (stop_ >= 0) (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
    if (netlink_ >= 0) ::close(netlink_);
    if (stop_ >= 0) ::close(stop_);
  }

 private:
  // Runs inside sd_bus_process on the watch thread. The signal carries true before sleep and false
  // after wake, and only false fires resumed.
  static int OnSleep(sd_bus_message* message, void* self, sd_bus_error*) {
    // Starts at 1, so a message whose argument cannot be read is treated as going to sleep and
    // ignored.
    int sleeping = 1;
    if (sd_bus_message_read(message, "b", &sleeping) >= 0 && !sleeping) {
      auto* watch = static_cast<LinuxNetworkWatch*>(self);
      if (watch->handlers_.resumed) watch->handlers_.resumed();
    }
    return 0;
  }

  // The attempt is stamped before anything can fail, so Run waits kBusRetry from this try whether
  // it succeeded or not.
  void OpenBus() {
    lastBusTry_ = Clock::now();
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return;
    // Only logind's own signal counts: anyone on the bus may send one that
    // looks like it, but not from logind's name.
    if (sd_bus_match_signal(bus, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "PrepareForSleep", OnSleep, this) < 0) {
      sd_bus_flush_close_unref(bus);
      return;
    }
    // bus_ is set only once the match is in place, so a non-null bus_ always has OnSleep
    // registered.
    bus_ = bus;
  }

  // Takes what the kernel sent; true when anything was about the network.
  bool DrainNetlink() {
    bool any = false;
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
      // The socket is nonblocking: reading goes on until the queue is empty, and the contents are
      // thrown away because any message counts as a change.
      const ssize_t n = ::recv(netlink_, buf, sizeof buf, 0);
      if (n < 0) {
        // ENOBUFS: the kernel dropped messages; something changed for sure.
        if (errno == ENOBUFS) any = true;
        // EINTR and ENOBUFS read again; an empty queue (EAGAIN) or any other error ends the drain
        // with what was seen.
        if (errno == EINTR || errno == ENOBUFS) continue;
        return any;
      }
      if (n == 0) return any;
      any = true;
    }
  }

  // Each turn reopens the bus if due, builds the poll set and takes the earliest of three
  // deadlines: the bus retry, the settle time and sd-bus's own. It then handles stop, netlink, bus
  // and a due notice, in that order.
  void Run() {
    OpenBus();
    std::optional<Clock::time_point> tellAt;
    for (;;) {
      if (!bus_ && Clock::now() - lastBusTry_ >= kBusRetry) OpenBus();
      // Slot 2 keeps fd -1 while there is no bus, which poll skips.
      pollfd fds[3] = {{stop_, POLLIN, 0}, {netlink_, POLLIN, 0}, {-1, 0, 0}};
      std::uint64_t busTimeout = UINT64_MAX;
      if (bus_) {
        fds[2].fd = sd_bus_get_fd(bus_);
        fds[2].events = static_cast<short>(sd_bus_get_events(bus_));
        (void)sd_bus_get_timeout(bus_, &busTimeout);
      }
      // -1 means no limit. With no bus, poll wakes every kBusRetry (10000 ms) so the top of the
      // loop can try again.
      auto timeout = std::chrono::milliseconds(bus_ ? -1 : std::chrono::duration_cast<std::chrono::milliseconds>(kBusRetry).count());
      if (tellAt) {
        // A deadline already past gives 0, so poll returns at once and the notice goes out this
        // turn.
        const auto left = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(*tellAt - Clock::now()));
        if (timeout.count() < 0 || left < timeout) timeout = left;
      }
      if (busTimeout != UINT64_MAX) {
        // sd-bus gives an absolute time on the monotonic clock.
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000u + now.tv_nsec / 1000;
        // Microseconds left are rounded up by one whole millisecond. For 2500 µs, 2500/1000+1 = 3
        // ms, so poll does not wake just before sd-bus's deadline and spin.
        const auto left = std::chrono::milliseconds(busTimeout > nowUs ? (busTimeout - nowUs) / 1000 + 1 : 0);
        if (timeout.count() < 0 || left < timeout) timeout = left;
      }
      (void)::poll(fds, 3, static_cast<int>(timeout.count()));
      // Any event on the eventfd, error flags included, ends the thread.
      if (fds[0].revents) return;
      // Each burst moves the deadline to kSettle after it, so changes closer than 300 ms apart are
      // told once, after they stop.
      if (netlink_ >= 0 && (fds[1].revents & POLLIN) && DrainNetlink()) tellAt = Clock::now() + kSettle;
      if (bus_) {
        int r = 0;
        // sd_bus_process is called until it returns 0, nothing left to do; this is where OnSleep
        // runs.
        while ((r = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (r < 0) {  // the bus went away; it is looked for again later
          sd_bus_flush_close_unref(bus_);
          bus_ = nullptr;
        }
      }
      // This is checked after every poll, whatever woke it, so a bus wakeup can also deliver a due
      // notice.
      if (tellAt && Clock::now() >= *tellAt) {
        tellAt.reset();
        if (handlers_.networkChanged) handlers_.networkChanged();
      }
    }
  }

  WatchHandlers handlers_;
  int stop_ = -1;
  int netlink_ = -1;
  sd_bus* bus_ = nullptr;
  // Time of the last OpenBus attempt; Run's first call sets it before it is compared.
  Clock::time_point lastBusTry_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<NetworkWatch> StartNetworkWatch(WatchHandlers handlers) {
  return std::make_unique<LinuxNetworkWatch>(std::move(handlers));
}

// Dumps IPv4 routes over a fresh netlink socket. It keeps unicast default routes (destination
// length 0) in the main table whose outgoing interface index resolves to a name. A route without a
// gateway gets an empty gateway text. On failure it returns what was gathered, possibly nothing.
std::vector<DefaultRouteEntry> DefaultRoutes() {
  std::vector<DefaultRouteEntry> out;
  netlink::Socket nl;
  if (!nl.Ok()) return out;
  struct {
    nlmsghdr header;
    rtmsg route;
  } req{};
  req.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.header.nlmsg_type = RTM_GETROUTE;
  req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.route.rtm_family = AF_INET;
  (void)nl.Request(&req.header, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (r->rtm_family != AF_INET || r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) return;
    // rtm_table holds only 8 bits, so RTA_TABLE, when present, overrides it with the full table
    // id.
    std::uint32_t table = r->rtm_table, gateway = 0, metric = 0;
    int oif = 0;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == RTA_GATEWAY) std::memcpy(&gateway, RTA_DATA(a), 4);
      if (a->rta_type == RTA_OIF) std::memcpy(&oif, RTA_DATA(a), 4);
      if (a->rta_type == RTA_PRIORITY) std::memcpy(&metric, RTA_DATA(a), 4);
      if (a->rta_type == RTA_TABLE) std::memcpy(&table, RTA_DATA(a), 4);
    }
    char name[IF_NAMESIZE] = {};
    if (table != RT_TABLE_MAIN || oif <= 0 || !::if_indextoname(static_cast<unsigned>(oif), name)) return;
    // The gateway arrives in network order and is converted with ntohl before formatting.
    out.push_back({gateway ? routes::FormatDottedQuad(ntohl(gateway)) : std::string(), name, metric});
  });
  return out;
}

// Dumps IPv4 and IPv6 addresses and returns each one whose scope is neither link nor host, as the
// interface name and the network in CIDR form.
std::vector<LinkAddress> LinkAddresses() {
  std::vector<LinkAddress> out;
  netlink::Socket nl;
  if (!nl.Ok()) return out;
  struct {
    nlmsghdr header;
    ifaddrmsg address;
  } req{};
  req.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  req.header.nlmsg_type = RTM_GETADDR;
  req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.address.ifa_family = AF_UNSPEC;
  (void)nl.Request(&req.header, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    const auto* a = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if ((a->ifa_family != AF_INET && a->ifa_family != AF_INET6) || a->ifa_scope == RT_SCOPE_LINK ||
        a->ifa_scope == RT_SCOPE_HOST)
      return;
    unsigned char bytes[16] = {};
    bool found = false;
    int len = static_cast<int>(IFA_PAYLOAD(h));
    for (auto* r = IFA_RTA(a); RTA_OK(r, len); r = RTA_NEXT(r, len)) {
      // IFA_LOCAL is this end's address where the link has a peer.
      if ((r->rta_type == IFA_LOCAL || (r->rta_type == IFA_ADDRESS && !found)) &&
          RTA_PAYLOAD(r) >= (a->ifa_family == AF_INET ? 4u : 16u)) {
        // IFA_LOCAL may overwrite an earlier IFA_ADDRESS, but an IFA_ADDRESS after one is found is
        // ignored, so the local end wins in either order.
        std::memcpy(bytes, RTA_DATA(r), a->ifa_family == AF_INET ? 4 : 16);
        found = true;
      }
    }
    char name[IF_NAMESIZE] = {};
    if (!found || !::if_indextoname(a->ifa_index, name)) return;
    const int size = a->ifa_family == AF_INET ? 4 : 16;
    // The prefix is capped at the address width: 32 for IPv4, 128 for IPv6.
    const int prefix = std::min<int>(a->ifa_prefixlen, size * 8);
    for (int bit = prefix; bit < size * 8; ++bit) bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(a->ifa_family, bytes, text, sizeof text)) return;
    out.push_back({name, std::string(text) + "/" + std::to_string(prefix)});
  });
  return out;
}

}  // namespace mv::platform
