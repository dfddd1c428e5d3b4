/*
 * Runs ICMP echo probes for peers, each on its own thread, and hands every result back through the
 * inbox so it is sent on the service's thread. Start checks the limits and addresses, makes a
 * prober and starts the thread. The thread posts each target's result, then one last message that
 * calls Finished, which sends ProbeDone, joins the thread and drops the run.
 */
#include "service/probe_runner.h"

#include <cerrno>

#include "platform/route_table.h"
#include "servers/server_record.h"
#include "service/guard_rules.h"

namespace mv::service {

ProbeRunner::ProbeRunner(Inbox& inbox, EventSink& sink, MakeProber makeProber, std::size_t maxRuns)
    : inbox_(inbox), sink_(sink), makeProber_(std::move(makeProber)), maxRuns_(maxRuns) {}

// Clearing alive_ first makes closures still queued in the inbox, which hold their own copy of the
// flag, leave this runner alone. Every prober is cancelled before any join, so the threads wind
// down together.
ProbeRunner::~ProbeRunner() {
  *alive_ = false;
  for (auto& run : runs_) run.prober->Cancel();
  for (auto& run : runs_) {
    if (run.thread.joinable()) run.thread.join();
  }
}

void ProbeRunner::Start(PeerId peer, const control::Probe& probe) {
  for (const auto& run : runs_) {
    // The size test sits inside the loop, so a runner with no runs never refuses here.
    if (run.peer == peer || runs_.size() >= maxRuns_) {
      sink_.Send(peer, control::Refused{"probe", control::RefusalReason::kBusy});
      return;
    }
  }
  std::vector<std::uint32_t> targets;
  // One address that is not a dotted quad refuses the whole probe before any prober is made.
  for (const auto& address : probe.addresses) {
    if (!routes::ParseDottedQuad(address)) {
      sink_.Send(peer, control::Refused{"probe", control::RefusalReason::kBadValue});
      return;
    }
    targets.push_back(servers::AddressNumber(address));
  }
  auto prober = std::shared_ptr<platform::IcmpProber>(makeProber_());
  // With no prober the probe ends at once with ENOSYS, and no run is kept.
  if (!prober) {
    sink_.Send(peer, control::ProbeDone{probe.id, ENOSYS});
    return;
  }
  Run& run = runs_.emplace_back();
  run.peer = peer;
  run.id = probe.id;
  run.prober = prober;
  platform::EchoOptions options;
  options.tries = probe.tries;
  options.timeoutMs = probe.timeoutMs;
  // The leak protection lets the service's own probes out.
  options.mark = kProbeMark;
  // A std::list keeps this element's address fixed while other runs are added or erased, so the
  // thread and Finished can name it by pointer.
  Run* self = &run;
  run.thread = std::thread([this, self, prober, targets = std::move(targets), options, peer, id = probe.id,
                            alive = alive_] {
    const int error = prober->Run(targets, options, [&](std::size_t index, const platform::EchoChain& chain) {
      control::ProbeResult result{id, static_cast<std::uint32_t>(index), {}};
      for (const auto& rtt : chain.roundTripsUs) result.roundTripsUs.push_back(rtt);
      inbox_.Post([this, peer, result = std::move(result), alive] {
        if (*alive) sink_.Send(peer, result);
      });
    });
    // Posted after the last result, so Finished runs on the service's thread after every result
    // queued for this run.
    inbox_.Post([this, self, error, alive] {
      if (*alive) Finished(self, error);
    });
  });
}

void ProbeRunner::Finished(Run* run, int error) {
  for (auto it = runs_.begin(); it != runs_.end(); ++it) {
    if (&*it != run) continue;
    // A cancelled run's peer has gone.
    if (!it->finished) sink_.Send(it->peer, control::ProbeDone{it->id, error});
    if (it->thread.joinable()) it->thread.join();
    runs_.erase(it);
    return;
  }
}

void ProbeRunner::Cancel(PeerId peer) {
  for (auto& run : runs_) {
    if (run.peer != peer) continue;
    run.finished = true;  // nothing more goes to the peer
    run.prober->Cancel();
  }
}

}  // namespace mv::service
