// ICMP echo over one socket for a whole latency test. Every target's chain
// of requests is multiplexed on it: replies are matched by identifier,
// sequence number and source address, time-outs come from one queue (all
// requests share the same time-out, so the queue is in deadline order), and
// round trips run from just before the send to the kernel's receive stamp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <random>

#include "platform/icmp.h"

namespace mv::platform {
namespace {

constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kEchoReply = 0;

std::int64_t Now(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::uint16_t Checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += std::uint32_t(data[i]) << 8 | data[i + 1];
  if (size & 1) sum += std::uint32_t(data[size - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// One target's chain.
struct Chain {
  int triesDone = 0;
  int inFlightSeq = -1;          // sequence of the request waiting for its answer
  std::int64_t sentRealNs = 0;   // wall clock at its send, for the round trip
  bool waitingToSend = false;    // the socket's send buffer was full
  bool done = false;
  EchoChain result;
};

// Opens the socket: datagram ICMP where the group range lets us, else raw.
int OpenSocket(bool& raw) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  raw = false;
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = true;
  }
  return fd;
}

class LinuxIcmpProber final : public IcmpProber {
 public:
  LinuxIcmpProber() : cancelFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

  void Cancel() override {
    cancelled_ = true;
    const std::uint64_t one = 1;
    if (cancelFd_.get() >= 0) (void)!write(cancelFd_.get(), &one, sizeof one);
  }

  int Run(std::span<const std::uint32_t> targets, const EchoOptions& options,
          const std::function<void(std::size_t, const EchoChain&)>& onDone) override {
    if (cancelled_) return 0;
    if (options.tries < 1) {
      for (std::size_t i = 0; i < targets.size() && !cancelled_; ++i) {
        EchoChain c;
        c.address = targets[i];
        onDone(i, c);
      }
      return 0;
    }
    if (targets.empty()) return 0;

    bool raw = false;
    Fd sock(OpenSocket(raw));
    if (sock.get() < 0) return errno ? errno : EPERM;
    const int fd = sock.get();
    // Marked for a packet filter that lets these probes out (needs the
    // right to administer the network; without it they go unmarked).
    if (options.mark != 0) (void)setsockopt(fd, SOL_SOCKET, SO_MARK, &options.mark, sizeof options.mark);

    // Room for every reply of a burst: all chains start at the same moment.
    const int buffer = static_cast<int>(std::min<std::size_t>(64u << 20, std::max<std::size_t>(256u << 10, targets.size() * 4096)));
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
      (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) != 0)
      (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    const int on = 1;
    const bool stamps = setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;

    std::uint16_t ident = 0;
    if (raw) {
      // Only echo replies reach the socket.
      icmp_filter filter{};
      filter.data = ~(1u << ICMP_ECHOREPLY);
      (void)setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
      ident = static_cast<std::uint16_t>(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    } else {
      // The kernel takes the bound port as identifier and hands this socket
      // only the replies that carry it.
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return errno;
      socklen_t len = sizeof local;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return errno;
      ident = ntohs(local.sin_port);
    }

    std::vector<Chain> chains(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
      chains[i].result.address = targets[i];
      chains[i].result.roundTripsUs.reserve(static_cast<std::size_t>(options.tries));
    }
    std::vector<std::int32_t> bySeq(65536, -1);
    std::uint16_t nextSeq = static_cast<std::uint16_t>(std::random_device{}());
    struct Deadline {
      std::int64_t at;
      std::uint32_t target;
      int seq;
    };
    std::deque<Deadline> timers;
    std::deque<std::uint32_t> sendQueue;  // chains whose next request waits for buffer room
    std::size_t remaining = targets.size();
    const std::int64_t timeoutNs = std::int64_t{options.timeoutMs} * 1000000;

    std::vector<std::uint8_t> packet(8 + options.payloadSize, 0x45);

    auto finishAttempt = [&](std::uint32_t t, std::optional<std::uint32_t> rttUs) {
      Chain& c = chains[t];
      if (c.inFlightSeq >= 0 && bySeq[static_cast<std::size_t>(c.inFlightSeq)] == static_cast<std::int32_t>(t))
        bySeq[static_cast<std::size_t>(c.inFlightSeq)] = -1;
      c.inFlightSeq = -1;
      c.result.roundTripsUs.push_back(rttUs);
      if (++c.triesDone >= options.tries) {
        c.done = true;
        --remaining;
        onDone(t, c.result);
        return false;
      }
      return true;  // the next request is due
    };

    // Sends the next request of chain t; false when it must wait for room.
    std::function<void(std::uint32_t)> sendNext = [&](std::uint32_t t) {
      while (true) {
        Chain& c = chains[t];
        const std::uint16_t seq = nextSeq++;
        packet[0] = kEchoRequest;
        packet[1] = 0;
        packet[2] = packet[3] = 0;
        packet[4] = static_cast<std::uint8_t>(ident >> 8);
        packet[5] = static_cast<std::uint8_t>(ident);
        packet[6] = static_cast<std::uint8_t>(seq >> 8);
        packet[7] = static_cast<std::uint8_t>(seq);
        const std::uint16_t sum = Checksum(packet.data(), packet.size());
        packet[2] = static_cast<std::uint8_t>(sum >> 8);
        packet[3] = static_cast<std::uint8_t>(sum);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = targets[t];
        c.sentRealNs = Now(CLOCK_REALTIME);
        const std::int64_t sentMono = Now(CLOCK_MONOTONIC);
        const ssize_t n = sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (n >= 0) {
          c.inFlightSeq = seq;
          bySeq[seq] = static_cast<std::int32_t>(t);
          timers.push_back({sentMono + timeoutNs, t, seq});
          return;
        }
        if (errno == EAGAIN || errno == ENOBUFS) {
          c.waitingToSend = true;
          sendQueue.push_back(t);
          return;
        }
        // Unreachable, not permitted (broadcast) and the like: that request
        // failed at once, like one that was never answered.
        if (!finishAttempt(t, std::nullopt)) return;
      }
    };

    for (std::uint32_t t = 0; t < targets.size() && !cancelled_; ++t) {
      if (!sendQueue.empty()) {
        chains[t].waitingToSend = true;
        sendQueue.push_back(t);
      } else {
        sendNext(t);
      }
    }

    std::vector<std::uint8_t> buf(65536);
    alignas(cmsghdr) char control[256];
    // Takes every reply that is there.
    auto drain = [&] {
      while (true) {
        sockaddr_in from{};
        iovec iov{buf.data(), buf.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &msg, 0);
        if (n < 0) break;  // EAGAIN: drained
        std::int64_t recvNs = 0;
        if (stamps) {
          for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
            if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS) {
              timespec ts;
              std::memcpy(&ts, CMSG_DATA(cm), sizeof ts);
              recvNs = std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
            }
          }
        }
        if (recvNs == 0) recvNs = Now(CLOCK_REALTIME);
        const std::uint8_t* icmp = buf.data();
        std::size_t len = static_cast<std::size_t>(n);
        if (raw) {
          if (len < 20) continue;
          const std::size_t ihl = std::size_t(buf[0] & 0x0F) * 4;
          if (ihl < 20 || len < ihl) continue;
          icmp += ihl;
          len -= ihl;
        }
        if (len < 8 || icmp[0] != kEchoReply || icmp[1] != 0) continue;
        const std::uint16_t id = static_cast<std::uint16_t>(icmp[4] << 8 | icmp[5]);
        const std::uint16_t seq = static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
        if (raw && id != ident) continue;
        const std::int32_t t = bySeq[seq];
        if (t < 0) continue;  // late, duplicate or someone else's
        Chain& c = chains[static_cast<std::size_t>(t)];
        if (c.done || c.inFlightSeq != seq || from.sin_addr.s_addr != targets[static_cast<std::size_t>(t)]) continue;
        const std::int64_t rttNs = recvNs - c.sentRealNs;
        const auto rttUs = static_cast<std::uint32_t>(rttNs <= 0 ? 0 : rttNs / 1000);
        if (rttNs > timeoutNs) continue;  // answered after its time-out
        if (finishAttempt(static_cast<std::uint32_t>(t), rttUs)) sendNext(static_cast<std::uint32_t>(t));
      }
    };

    while (remaining > 0 && !cancelled_) {
      drain();
      if (remaining == 0 || cancelled_) break;
      // Time-outs that have come due.
      const std::int64_t now = Now(CLOCK_MONOTONIC);
      while (!timers.empty() && timers.front().at <= now) {
        const Deadline d = timers.front();
        timers.pop_front();
        Chain& c = chains[d.target];
        if (c.done || c.inFlightSeq != d.seq) continue;  // answered meanwhile
        if (finishAttempt(d.target, std::nullopt)) sendNext(d.target);
      }
      if (remaining == 0 || cancelled_) break;
      // Requests waiting for room in the send buffer.
      while (!sendQueue.empty()) {
        const std::uint32_t t = sendQueue.front();
        sendQueue.pop_front();
        chains[t].waitingToSend = false;
        const std::size_t before = sendQueue.size();
        sendNext(t);
        if (sendQueue.size() > before) {  // still full: it went back to the end
          sendQueue.pop_back();
          sendQueue.push_front(t);
          break;
        }
      }

      int waitMs = -1;
      if (!timers.empty()) {
        const std::int64_t left = timers.front().at - Now(CLOCK_MONOTONIC);
        waitMs = left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
      }
      pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (sendQueue.empty() ? 0 : POLLOUT)), 0},
                       {cancelFd_.get(), POLLIN, 0}};
      if (!sendQueue.empty() && waitMs < 0) waitMs = 10;
      const int ready = poll(fds, cancelFd_.get() >= 0 ? 2 : 1, waitMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }

    }
    return 0;
  }

 private:
  Fd cancelFd_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

std::unique_ptr<IcmpProber> MakeIcmpProber() { return std::make_unique<LinuxIcmpProber>(); }

}  // namespace mv::platform
