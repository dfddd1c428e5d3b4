// ICMP echo through the IP helper: one ICMP handle for the whole run, every
// request sent with IcmpSendEcho2 and an event of its own, so a test of many
// servers needs no thread per server. At most 63 requests are out at once
// (one wait covers 64 handles, the last is the cancel event); the next
// request starts as soon as one ends. Each request's time-out is the
// system's own.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "platform/icmp.h"
#include "platform/win32/wide.h"

namespace mv::platform {
namespace {

constexpr std::size_t kMaxOutstanding = MAXIMUM_WAIT_OBJECTS - 1;

struct Pending {
  std::size_t target = 0;
  win32::Handle event;
  std::vector<unsigned char> reply;
};

class WinIcmpProber final : public IcmpProber {
 public:
  WinIcmpProber() : cancel_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  int Run(std::span<const std::uint32_t> targets, const EchoOptions& options,
          const std::function<void(std::size_t, const EchoChain&)>& onDone) override {
    HANDLE icmp = ::IcmpCreateFile();
    if (icmp == INVALID_HANDLE_VALUE) return EACCES;
    const std::vector<char> payload(options.payloadSize, 0x45);
    const int tries = options.tries;
    std::vector<EchoChain> chains(targets.size());
    std::deque<std::size_t> waiting;  // chains whose next request is not out yet
    for (std::size_t i = 0; i < targets.size(); ++i) {
      chains[i].address = targets[i];
      if (tries >= 1) waiting.push_back(i);
      else onDone(i, chains[i]);
    }
    std::vector<Pending> out;
    auto send = [&](std::size_t target) {
      Pending p;
      p.target = target;
      p.event = win32::Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      p.reply.resize(sizeof(ICMP_ECHO_REPLY) + payload.size() + 8 + 64);
      if (!p.event.Valid()) {
        chains[target].roundTripsUs.push_back(std::nullopt);
        return;
      }
      const DWORD rc = ::IcmpSendEcho2(icmp, p.event.Get(), nullptr, nullptr, targets[target],
                                       const_cast<char*>(payload.data()), static_cast<WORD>(payload.size()),
                                       nullptr, p.reply.data(), static_cast<DWORD>(p.reply.size()),
                                       static_cast<DWORD>(options.timeoutMs));
      if (rc == 0 && ::GetLastError() != ERROR_IO_PENDING) {
        chains[target].roundTripsUs.push_back(std::nullopt);  // could not be sent: no answer
        return;
      }
      out.push_back(std::move(p));
    };
    // Takes the chain on: its next request, or its outcome when it is complete.
    auto advance = [&](std::size_t target) {
      if (static_cast<int>(chains[target].roundTripsUs.size()) >= tries) onDone(target, chains[target]);
      else waiting.push_front(target);
    };

    bool cancelled = false;
    while (!cancelled && (!waiting.empty() || !out.empty())) {
      while (!waiting.empty() && out.size() < kMaxOutstanding) {
        const std::size_t target = waiting.front();
        waiting.pop_front();
        const std::size_t before = chains[target].roundTripsUs.size();
        send(target);
        if (chains[target].roundTripsUs.size() != before) advance(target);  // failed at once
      }
      if (out.empty()) continue;
      std::vector<HANDLE> handles;
      for (const auto& p : out) handles.push_back(p.event.Get());
      handles.push_back(cancel_.Get());
      const DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
      if (r == WAIT_OBJECT_0 + out.size() || r == WAIT_FAILED) {
        cancelled = true;
        break;
      }
      const std::size_t done = r - WAIT_OBJECT_0;
      Pending p = std::move(out[done]);
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(done));
      const auto* reply = reinterpret_cast<const ICMP_ECHO_REPLY*>(p.reply.data());
      const bool answered = ::IcmpParseReplies(p.reply.data(), static_cast<DWORD>(p.reply.size())) > 0 &&
                            reply->Status == IP_SUCCESS && reply->Address == targets[p.target];
      chains[p.target].roundTripsUs.push_back(answered ? std::optional<std::uint32_t>(reply->RoundTripTime * 1000u)
                                                       : std::nullopt);
      advance(p.target);
    }
    // Requests still out finish into their own buffers before the handle goes.
    ::IcmpCloseHandle(icmp);
    for (auto& p : out) ::WaitForSingleObject(p.event.Get(), static_cast<DWORD>(options.timeoutMs) + 1000);
    ::ResetEvent(cancel_.Get());
    return 0;
  }

  void Cancel() override { ::SetEvent(cancel_.Get()); }

 private:
  win32::Handle cancel_;
};

}  // namespace

std::unique_ptr<IcmpProber> MakeIcmpProber() { return std::make_unique<WinIcmpProber>(); }

}  // namespace mv::platform
