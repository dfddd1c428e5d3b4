#pragma once
// ICMP echo runs for peers that may not open ICMP sockets themselves: each
// on a thread of its own, its results sent to the peer as they come. A peer
// runs one at a time; a peer that goes cancels its run.
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "control/protocol.h"
#include "platform/icmp.h"
#include "service/tunnel_host.h"

namespace mv::service {

class ProbeRunner {
 public:
  using MakeProber = std::function<std::unique_ptr<platform::IcmpProber>()>;
  ProbeRunner(Inbox& inbox, EventSink& sink, MakeProber makeProber, std::size_t maxRuns = 4);
  // Cancels every run and waits for their threads.
  ~ProbeRunner();
  ProbeRunner(const ProbeRunner&) = delete;
  ProbeRunner& operator=(const ProbeRunner&) = delete;

  // The service's thread.
  void Start(PeerId peer, const control::Probe& probe);
  void Cancel(PeerId peer);
  bool Busy() const { return !runs_.empty(); }

 private:
  struct Run {
    PeerId peer = 0;
    std::uint32_t id = 0;
    std::shared_ptr<platform::IcmpProber> prober;
    std::thread thread;
    bool finished = false;
  };
  void Finished(Run* run, int error);

  Inbox& inbox_;
  EventSink& sink_;
  MakeProber makeProber_;
  std::size_t maxRuns_;
  std::list<Run> runs_;
  // Set false when the runner goes: results still queued are dropped.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace mv::service
