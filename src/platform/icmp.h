#pragma once
// ICMP echo for latency tests. One prober sends every target's chain of echo
// requests at once: per target, `tries` requests one after the other (the
// next one as soon as the previous one is answered or timed out), each with
// its own time-out. A target's outcome is handed over as soon as its chain
// has ended, while the other chains go on.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mv::platform {

struct EchoOptions {
  int tries = 5;                 // requests per target; values below 1 send none
  int timeoutMs = 1000;          // per request
  std::size_t payloadSize = 32;  // echo data, every byte 0x45
  std::uint32_t mark = 0;        // the socket's mark for the packet filter; 0 none
};

// The outcome of one target's chain: the round-trip time of each request in
// microseconds, nullopt for a request that got no answer in time.
struct EchoChain {
  std::uint32_t address = 0;  // the target, network byte order
  std::vector<std::optional<std::uint32_t>> roundTripsUs;
};

class IcmpProber {
 public:
  virtual ~IcmpProber() = default;

  // Probes every target (IPv4, network byte order; duplicates are probed
  // separately). Calls `onDone(index, chain)` on the calling thread as each
  // target's chain ends. Returns when all chains have ended or Cancel was
  // called; after a cancel, unfinished targets are not reported. Returns 0,
  // or an errno value when the ICMP socket could not be opened (then no
  // target is reported).
  [[nodiscard]] virtual int Run(std::span<const std::uint32_t> targets, const EchoOptions& options,
                                const std::function<void(std::size_t index, const EchoChain& chain)>& onDone) = 0;

  // Ends a running or the next Run at once. Any thread.
  virtual void Cancel() = 0;
};

// The prober of this system: one ICMP socket for the whole run (a datagram
// ICMP socket where "net.ipv4.ping_group_range" allows it, else a raw one).
std::unique_ptr<IcmpProber> MakeIcmpProber();

}  // namespace mv::platform
