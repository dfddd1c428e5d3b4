// systemd-resolved's per-link settings over D-Bus (sd-bus).
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/link_dns.h"

namespace mv::platform {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
// A resolver answers at once; this only bounds one that hangs.
constexpr std::uint64_t kCallMicroseconds = 3'000'000;

// Given to unique_ptr so every return path flushes pending messages and drops the connection.
struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

// Holds one method call's error and reply and frees both when it leaves scope, so an early return
// after a failed call leaks neither.
struct Call {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  ~Call() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
};

// Returns null when the system bus cannot be reached. The timeout set here covers every call on
// this connection, including the sd_bus_call made with timeout 0, which takes the default.
Bus OpenBus() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  (void)sd_bus_set_method_call_timeout(bus, kCallMicroseconds);
  return Bus(bus);
}

// Two processes share a network namespace exactly when these inode numbers are equal.
std::optional<ino_t> NetNamespace(const std::string& pid) {
  struct stat st {};
  if (::stat(("/proc/" + pid + "/ns/net").c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

class ResolvedLinkDns final : public LinkDns {
 public:
  // Asks the bus daemon which process owns the resolver's name and is true only if that process
  // shares our network namespace, since the link indexes sent later are looked up in ours.
  bool Available() override {
    Bus bus = OpenBus();
    if (!bus) return false;
    Call owner;
    if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", &owner.error, &owner.reply, "s", kService) < 0)
      return false;
    std::uint32_t pid = 0;
    if (sd_bus_message_read(owner.reply, "u", &pid) < 0 || pid == 0) return false;
    const auto theirs = NetNamespace(std::to_string(pid));
    const auto ours = NetNamespace("self");
    return theirs && ours && *theirs == *ours;
  }

  bool SetLink(const std::string& link, const std::vector<std::string>& servers) override {
    const int index = Index(link);
    // An unknown interface gives index 0 and fails here, before any bus traffic.
    if (index <= 0 || servers.empty()) return false;
    Bus bus = OpenBus();
    if (!bus) return false;
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &raw, kService, kPath, kManager, "SetLinkDNS") < 0) return false;
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> message(raw, sd_bus_message_unref);
    if (sd_bus_message_append(message.get(), "i", index) < 0 ||
        sd_bus_message_open_container(message.get(), 'a', "(iay)") < 0)
      return false;
    int added = 0;
    for (const auto& server : servers) {
      unsigned char bytes[16];
      int family = AF_INET;
      std::size_t size = 4;
      if (::inet_pton(AF_INET, server.c_str(), bytes) != 1) {
        if (::inet_pton(AF_INET6, server.c_str(), bytes) != 1) continue;
        family = AF_INET6;
        size = 16;
      }
      if (sd_bus_message_open_container(message.get(), 'r', "iay") < 0 ||
          sd_bus_message_append(message.get(), "i", family) < 0 ||
          sd_bus_message_append_array(message.get(), 'y', bytes, size) < 0 ||
          sd_bus_message_close_container(message.get()) < 0)
        return false;
      ++added;
    }
    // If no entry parsed, the call fails rather than sending an empty server list.
    if (added == 0 || sd_bus_message_close_container(message.get()) < 0) return false;
    Call dns;
    if (sd_bus_call(bus.get(), message.get(), 0, &dns.error, &dns.reply) < 0) return false;
    // "~.": every name is looked up on this link, and it is the default one.
    Call domains, route;
    // The array is passed as a count and its elements: one entry, domain "." with the routing-only
    // flag set.
    if (sd_bus_call_method(bus.get(), kService, kPath, kManager, "SetLinkDomains", &domains.error, &domains.reply,
                           "ia(sb)", index, 1, ".", 1) < 0 ||
        sd_bus_call_method(bus.get(), kService, kPath, kManager, "SetLinkDefaultRoute", &route.error, &route.reply,
                           "ib", index, 1) < 0) {
      // Half set is not set: the servers go again.
      (void)Revert(bus.get(), index);
      return false;
    }
    return true;
  }

  bool RevertLink(const std::string& link) override {
    const int index = Index(link);
    if (index <= 0) return false;
    Bus bus = OpenBus();
    return bus && Revert(bus.get(), index);
  }

 private:
  // if_nametoindex needs a name shorter than IF_NAMESIZE, with room for the NUL. Empty or longer
  // names give 0, which callers treat as no link.
  static int Index(const std::string& link) {
    if (link.empty() || link.size() >= IF_NAMESIZE) return 0;
    return static_cast<int>(::if_nametoindex(link.c_str()));
  }
  // Asks resolved to drop the per-link settings it holds for this index. SetLink uses this after a
  // partial failure, and RevertLink uses it on its own.
  static bool Revert(sd_bus* bus, int index) {
    Call call;
    return sd_bus_call_method(bus, kService, kPath, kManager, "RevertLink", &call.error, &call.reply, "i", index) >= 0;
  }
};

}  // namespace

std::shared_ptr<LinkDns> MakeResolvedLinkDns() { return std::make_shared<ResolvedLinkDns>(); }

}  // namespace mv::platform
