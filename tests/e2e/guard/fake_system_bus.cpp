// Stands in for logind and systemd-resolved on a private system bus (the
// leak lab's, named by DBUS_SYSTEM_BUS_ADDRESS), for the service's D-Bus
// calls: it owns both names, keeps the per-link resolver settings it is
// given and writes them all to a file after each change (the lab's
// snapshot of the DNS settings), and sends logind's PrepareForSleep(false)
// when a line "resume" arrives on standard input.
//
//   mv-fake-system-bus <settings file>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

namespace {

// One link's resolver settings as the last call gave them, each kept as the text written to the
// snapshot, and empty until a call sets it.
struct Link {
  std::string dns, domains, defaultRoute;
};

// Keyed by interface index, so the snapshot lists links in ascending index order; an entry appears
// on the first Set call for its index and goes on RevertLink.
std::map<int, Link> links;
std::string file;

void Save() {
  std::ofstream out(file + ".new", std::ios::trunc);
  for (const auto& [index, link] : links)
    out << "link " << index << " dns=" << link.dns << " domains=" << link.domains
        << " default-route=" << link.defaultRoute << "\n";
  out.close();
  std::rename((file + ".new").c_str(), file.c_str());
}

// Reads the index, then each (family, bytes) record, and joins the addresses as comma-separated
// text; a record whose size does not fit its family adds empty text, so "a,,b" can appear.
int SetLinkDns(sd_bus_message* m, void*, sd_bus_error*) {
  int index = 0;
  if (sd_bus_message_read(m, "i", &index) < 0 || sd_bus_message_enter_container(m, 'a', "(iay)") < 0) return -EINVAL;
  std::string servers;
  while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
    int family = 0;
    const void* bytes = nullptr;
    std::size_t size = 0;
    if (sd_bus_message_read(m, "i", &family) < 0 || sd_bus_message_read_array(m, 'y', &bytes, &size) < 0)
      return -EINVAL;
    char text[INET6_ADDRSTRLEN] = {};
    if ((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16))
      ::inet_ntop(family, bytes, text, sizeof text);
    servers += (servers.empty() ? "" : ",") + std::string(text);
    sd_bus_message_exit_container(m);
  }
  // Replaces the link's previous list whole; an empty array leaves "dns=" with nothing after it.
  links[index].dns = servers;
  Save();
  return sd_bus_reply_method_return(m, "");
}

int SetLinkDomains(sd_bus_message* m, void*, sd_bus_error*) {
  int index = 0;
  if (sd_bus_message_read(m, "i", &index) < 0 || sd_bus_message_enter_container(m, 'a', "(sb)") < 0) return -EINVAL;
  std::string domains;
  const char* name = nullptr;
  int routing = 0;
  while (sd_bus_message_read(m, "(sb)", &name, &routing) > 0)
    domains += (domains.empty() ? "" : ",") + std::string(routing ? "~" : "") + name;
  links[index].domains = domains;
  Save();
  return sd_bus_reply_method_return(m, "");
}

int SetLinkDefaultRoute(sd_bus_message* m, void*, sd_bus_error*) {
  int index = 0, on = 0;
  if (sd_bus_message_read(m, "ib", &index, &on) < 0) return -EINVAL;
  links[index].defaultRoute = on ? "yes" : "no";
  Save();
  return sd_bus_reply_method_return(m, "");
}

int RevertLink(sd_bus_message* m, void*, sd_bus_error*) {
  int index = 0;
  if (sd_bus_message_read(m, "i", &index) < 0) return -EINVAL;
  // Drops all three settings of the link at once; an index never set is not an error, and the
  // snapshot is still rewritten.
  links.erase(index);
  Save();
  return sd_bus_reply_method_return(m, "");
}

// Each signature here has to match the reads in its handler, or sd-bus refuses the call before the
// handler runs.
const sd_bus_vtable kResolved[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", SetLinkDns, 0),
    SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", SetLinkDomains, 0),
    SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", SetLinkDefaultRoute, 0),
    SD_BUS_METHOD("RevertLink", "i", "", RevertLink, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mv-fake-system-bus <settings file>\n");
    return 2;
  }
  file = argv[1];
  // Written before the bus opens, so the file exists, empty, before any call arrives.
  Save();
  sd_bus* bus = nullptr;
  // Only resolve1 gets an object; login1's name is owned with nothing behind it, because this
  // program only emits its signal.
  if (sd_bus_open_system(&bus) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager",
                               kResolved, nullptr) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.resolve1", 0) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
    std::fprintf(stderr, "mv-fake-system-bus: no private system bus\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string input;
  for (;;) {
    // Handles everything sd-bus has pending, since messages already read into its buffer would not
    // wake poll.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    pollfd fds[2] = {{0, POLLIN, 0}, {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // A wakeup from the bus alone goes back to processing.
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    char buf[256];
    const ssize_t got = ::read(0, buf, sizeof buf);
    // End of input or a read error ends the program.
    if (got <= 0) break;
    input.append(buf, static_cast<std::size_t>(got));
    // Handles each complete line; a partial line stays in input until the rest arrives.
    for (auto nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n')) {
      // Flushing before printing "resumed" means the signal has already been sent when the test
      // reads that line.
      if (input.substr(0, nl) == "resume") {
        (void)sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                                 "b", 0);
        (void)sd_bus_flush(bus);
        std::printf("resumed\n");
        std::fflush(stdout);
      }
      input.erase(0, nl + 1);
    }
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
