// echo_responder: answers ICMP echo requests after a chosen delay, so tests
// and the demo can give each server address its own round-trip time on a
// kernel without a delaying queue discipline. It runs inside a network
// namespace of its own, switches that namespace's own echo replies off and
// answers from a raw socket instead. It refuses to run anywhere but in a
// namespace made by "ip netns add", so the machine's own echo replies are
// never touched.
//
//   echo_responder [--delay-ms MS] [--delay-ms ADDR=LIST]... [--silent ADDR]...
//                  [--ready-file PATH] [--verbose]
//
// LIST is one or more delays in milliseconds separated by commas, taken in
// turn for the requests to ADDR (the last wraps to the first); "-" in the
// list leaves that request unanswered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One step of an address's delay list; nullopt means "do not answer".
using Step = std::optional<int>;

struct Plan {
  std::vector<Step> steps;
  std::size_t next = 0;

  Step Take() {
    if (steps.empty()) return std::nullopt;
    Step s = steps[next];
    next = (next + 1) % steps.size();
    return s;
  }
};

struct Options {
  Plan fallback{{Step{0}}};
  std::map<std::uint32_t, Plan> perAddress;  // key: address in network order
  std::string readyFile;
  bool verbose = false;
};

struct Pending {
  Clock::time_point due;
  std::uint64_t order;  // keeps requests due at the same time in arrival order
  std::vector<unsigned char> packet;  // the whole reply, IP header first
  std::uint32_t to;
  bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
};

// A flood must not grow the queue without bound.
constexpr std::size_t kMaxPending = 4096;

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

void Usage(FILE* to) {
  std::fputs(
      "usage: echo_responder [--delay-ms MS] [--delay-ms ADDR=LIST]... [--silent ADDR]...\n"
      "                      [--ready-file PATH] [--verbose]\n"
      "Answers ICMP echo requests to this network namespace's addresses after a delay.\n"
      "  --delay-ms MS         delay for every address not named otherwise (default 0)\n"
      "  --delay-ms ADDR=LIST  delays for requests to ADDR, taken in turn: \"20\", \"20,21,90\";\n"
      "                        \"-\" in the list leaves that request unanswered\n"
      "  --silent ADDR         never answer requests to ADDR\n"
      "  --ready-file PATH     written once requests are being answered\n"
      "  --verbose             print a line for every request\n"
      "Needs root (raw socket); runs only inside a namespace made by \"ip netns add\".\n",
      to);
}

std::optional<int> ParseMs(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0 || v > 600000) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> ParseAddress(const std::string& s) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return a.s_addr;
}

std::optional<Plan> ParseList(std::string_view list) {
  Plan plan;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    if (item == "-") {
      plan.steps.push_back(std::nullopt);
    } else if (auto ms = ParseMs(item)) {
      plan.steps.push_back(*ms);
    } else {
      return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return plan;
}

// Returns an error text, empty when the arguments are fine.
std::string ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--verbose") {
      o.verbose = true;
    } else if (arg == "--delay-ms") {
      auto v = value();
      if (!v) return "--delay-ms needs a value";
      const auto eq = v->find('=');
      if (eq == std::string::npos) {
        auto ms = ParseMs(*v);
        if (!ms) return "bad delay: " + *v;
        o.fallback = Plan{{Step{*ms}}};
      } else {
        auto addr = ParseAddress(v->substr(0, eq));
        if (!addr) return "bad address: " + v->substr(0, eq);
        auto plan = ParseList(std::string_view(*v).substr(eq + 1));
        if (!plan) return "bad delay list: " + v->substr(eq + 1);
        o.perAddress[*addr] = std::move(*plan);
      }
    } else if (arg == "--silent") {
      auto v = value();
      if (!v) return "--silent needs an address";
      auto addr = ParseAddress(*v);
      if (!addr) return "bad address: " + *v;
      o.perAddress[*addr] = Plan{{std::nullopt}};
    } else if (arg == "--ready-file") {
      auto v = value();
      if (!v || v->empty()) return "--ready-file needs a path";
      o.readyFile = *v;
    } else {
      return "unknown argument: " + arg;
    }
  }
  return {};
}

std::uint16_t Checksum(const unsigned char* data, std::size_t len) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (len & 1) sum += static_cast<std::uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<std::uint16_t>(~sum & 0xffff));
}

// True when this process runs in one of the named namespaces that
// "ip netns add" made (bind mounts in /run/netns). Asking whether it is the
// machine's own namespace is not reliable: /proc/1/ns may not be readable,
// even for root, in a container.
bool InNamedNamespace() {
  struct stat self{};
  if (stat("/proc/self/ns/net", &self) != 0) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    struct stat named{};
    if (stat(entry.path().c_str(), &named) == 0 && named.st_ino == self.st_ino && named.st_dev == self.st_dev)
      return true;
  }
  return false;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

std::string AddressText(std::uint32_t a) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr in{};
  in.s_addr = a;
  inet_ntop(AF_INET, &in, buf, sizeof buf);
  return buf;
}

// The echo reply to a received echo request (IP header included), or an
// empty vector when the packet is not an echo request we should answer.
std::vector<unsigned char> MakeReply(const unsigned char* pkt, std::size_t len, std::uint32_t& from,
                                     std::uint32_t& to) {
  if (len < sizeof(iphdr)) return {};
  iphdr ip{};
  std::memcpy(&ip, pkt, sizeof ip);
  const std::size_t ihl = static_cast<std::size_t>(ip.ihl) * 4;
  const std::size_t total = ntohs(ip.tot_len);
  if (ip.version != 4 || ihl < sizeof(iphdr) || total < ihl + 8 || total > len) return {};
  if (ntohs(ip.frag_off) & (IP_MF | IP_OFFMASK)) return {};  // fragments are not reassembled here
  const unsigned char* icmp = pkt + ihl;
  const std::size_t icmpLen = total - ihl;
  if (icmp[0] != ICMP_ECHO || icmp[1] != 0) return {};
  // Never answer requests sent to a broadcast or multicast address.
  const std::uint32_t dst = ntohl(ip.daddr);
  if (dst == 0xffffffffu || (dst >> 28) == 0xe) return {};

  std::vector<unsigned char> reply(sizeof(iphdr) + icmpLen);
  iphdr out{};
  out.version = 4;
  out.ihl = 5;
  out.tos = ip.tos;
  out.tot_len = htons(static_cast<std::uint16_t>(reply.size()));
  out.id = 0;  // the kernel fills in identifier and header checksum
  out.ttl = 64;
  out.protocol = IPPROTO_ICMP;
  out.saddr = ip.daddr;
  out.daddr = ip.saddr;
  std::memcpy(reply.data(), &out, sizeof out);
  unsigned char* r = reply.data() + sizeof(iphdr);
  std::memcpy(r, icmp, icmpLen);
  r[0] = ICMP_ECHOREPLY;
  r[2] = r[3] = 0;
  const std::uint16_t sum = Checksum(r, icmpLen);
  std::memcpy(r + 2, &sum, 2);
  from = ip.saddr;
  to = ip.daddr;
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    }
  }
  Options options;
  if (const std::string error = ParseArgs(argc, argv, options); !error.empty()) {
    std::fprintf(stderr, "echo_responder: %s\n", error.c_str());
    Usage(stderr);
    return 2;
  }
  // Taking over the echo replies of the machine itself would answer every
  // ping twice or hide the host; only a namespace of its own is allowed.
  if (!InNamedNamespace()) {
    std::fprintf(stderr, "echo_responder: run it inside a namespace of \"ip netns\" (ip netns exec ...)\n");
    return 1;
  }

  const int rx = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  const int tx = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (rx < 0 || tx < 0) {
    std::fprintf(stderr, "echo_responder: raw socket: %s\n", std::strerror(errno));
    return 1;
  }
  // Only echo requests reach the receiving socket.
  // (linux/icmp.h's ICMP_FILTER: a mask of the types to drop)
  constexpr int kIcmpFilter = 1;
  const std::uint32_t dropMask = ~(1u << ICMP_ECHO);
  (void)setsockopt(rx, SOL_RAW, kIcmpFilter, &dropMask, sizeof dropMask);

  if (!WriteFile("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1\n")) {
    std::fprintf(stderr, "echo_responder: cannot switch the namespace's own echo replies off\n");
    return 1;
  }

  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);

  if (!options.readyFile.empty() && !WriteFile(options.readyFile, std::to_string(getpid()) + "\n")) {
    std::fprintf(stderr, "echo_responder: cannot write %s\n", options.readyFile.c_str());
    return 1;
  }

  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;
  std::uint64_t order = 0;
  std::vector<unsigned char> buf(65536);

  while (!g_stop) {
    // Send what is due, then wait for a request or the next due reply.
    const auto now = Clock::now();
    while (!pending.empty() && pending.top().due <= now) {
      const Pending& p = pending.top();
      sockaddr_in dst{};
      dst.sin_family = AF_INET;
      dst.sin_addr.s_addr = p.to;
      if (sendto(tx, p.packet.data(), p.packet.size(), 0, reinterpret_cast<const sockaddr*>(&dst),
                 sizeof dst) < 0 && options.verbose)
        std::fprintf(stderr, "echo_responder: send to %s: %s\n", AddressText(p.to).c_str(), std::strerror(errno));
      pending.pop();
    }
    int timeoutMs = -1;
    if (!pending.empty()) {
      const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(pending.top().due - Clock::now());
      timeoutMs = static_cast<int>(std::max<std::int64_t>(0, (wait.count() + 999) / 1000));
    }
    pollfd pfd{rx, POLLIN, 0};
    const int n = poll(&pfd, 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "echo_responder: poll: %s\n", std::strerror(errno));
      return 1;
    }
    if (n == 0 || !(pfd.revents & POLLIN)) continue;
    const ssize_t got = recv(rx, buf.data(), buf.size(), MSG_DONTWAIT);
    if (got <= 0) continue;
    const auto arrived = Clock::now();
    std::uint32_t from = 0, to = 0;
    auto reply = MakeReply(buf.data(), static_cast<std::size_t>(got), from, to);
    if (reply.empty()) continue;
    auto it = options.perAddress.find(to);
    const Step step = it != options.perAddress.end() ? it->second.Take() : options.fallback.Take();
    if (options.verbose) {
      std::printf("%s -> %s: %s\n", AddressText(from).c_str(), AddressText(to).c_str(),
                  step ? (std::to_string(*step) + " ms").c_str() : "no answer");
      std::fflush(stdout);
    }
    if (!step || pending.size() >= kMaxPending) continue;
    pending.push(Pending{arrived + std::chrono::milliseconds(*step), order++, std::move(reply), from});
  }
  return 0;
}
