/*
 * Probes ICMP echo through the service for a user who cannot do it alone. Run opens a
 * ServiceConnection whose reader thread pushes each event onto a queue and signals a condition
 * variable. Run sends the targets in numbered batches, then drains the queue on its own thread and
 * maps each result back to its target's index. PreferOwnSocket first tries the system's prober and
 * switches to the service only when that is refused for lack of permission.
 */
#include "control/remote_prober.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "servers/server_record.h"

namespace mv::control {

RemoteProber::RemoteProber(std::string socketPath) : path_(std::move(socketPath)) {}

void RemoteProber::Cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

int RemoteProber::Run(std::span<const std::uint32_t> targets, const platform::EchoOptions& options,
                      const std::function<void(std::size_t, const platform::EchoChain&)>& onDone) {
  {
    std::lock_guard lock(mutex_);
    // cancelled_ is never cleared, so after one Cancel every later Run returns 0 at once.
    if (cancelled_) return 0;
    // Events and the closed flag left from an earlier run must not be read as this run's.
    events_.clear();
    closed_ = false;
  }
  Unreachable why = Unreachable::kNotRunning;
  // Both handlers run on the connection's reader thread; they only queue or flag under the lock
  // and wake Run.
  auto connection = ServiceConnection::Open(
      path_,
      [this](const Event& e) {
        {
          std::lock_guard lock(mutex_);
          events_.push_back(e);
        }
        changed_.notify_all();
      },
      [this] {
        {
          std::lock_guard lock(mutex_);
          closed_ = true;
        }
        changed_.notify_all();
      },
      &why);
  if (!connection) return why == Unreachable::kNotAllowed ? EACCES : ECONNREFUSED;

  // In batches the protocol takes; batch n starts at starts[n].
  std::vector<std::size_t> starts;
  // Batch n covers targets from starts[n] up to the protocol's address limit; with a limit of 100
  // and 250 targets, ids 0, 1 and 2 start at 0, 100 and 200.
  for (std::size_t at = 0; at < targets.size(); at += kMaxProbeAddresses) {
    Probe probe;
    // The id is the batch's place in starts, which is how a result finds its target again.
    probe.id = static_cast<std::uint32_t>(starts.size());
    // Tries are held to 1 through 10, and the timeout to 1 through 10000 ms.
    probe.tries = std::clamp(options.tries, 1, 10);
    probe.timeoutMs = std::clamp(options.timeoutMs, 1, 10000);
    for (std::size_t i = at; i < targets.size() && i < at + kMaxProbeAddresses; ++i)
      probe.addresses.push_back(servers::DottedAddress(targets[i]));
    starts.push_back(at);
    if (!connection->Send(probe)) return ECONNREFUSED;
  }
  // Counts the batches that have not yet had their ProbeDone.
  std::size_t open = starts.size();
  int error = 0;
  while (open > 0) {
    Event event;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !events_.empty() || closed_ || cancelled_; });
      if (cancelled_) return 0;
      // Queued events are handled before a close is seen; once the queue is empty after a close,
      // the run ends with the last batch error, or ECONNRESET when there was none.
      if (events_.empty()) return error ? error : ECONNRESET;
      event = std::move(events_.front());
      events_.pop_front();
    }
    if (const auto* result = std::get_if<ProbeResult>(&event)) {
      // Results with an unknown batch id, or an index past the targets, are dropped.
      if (result->id >= starts.size()) continue;
      // A result at index 5 of batch 1, which starts at 100, is target 105.
      const std::size_t index = starts[result->id] + result->index;
      if (index >= targets.size()) continue;
      platform::EchoChain chain;
      chain.address = targets[index];
      chain.roundTripsUs = result->roundTripsUs;
      onDone(index, chain);
    } else if (const auto* done = std::get_if<ProbeDone>(&event)) {
      // When several batches fail, the last error reported is the one returned.
      if (done->error != 0) error = done->error;
      --open;
    } else if (const auto* refused = std::get_if<Refused>(&event)) {
      // A refusal naming no verb, or naming probe, ends the run: EACCES for kNotAllowed, EBUSY for
      // any other reason. Refusals of other verbs are ignored.
      if (refused->verb.empty() || refused->verb == "probe") return refused->reason == RefusalReason::kNotAllowed ? EACCES : EBUSY;
    }
  }
  return error;
}

namespace {

// Runs the user's own prober and hands the same call to the service when the system refuses it
// with EACCES or EPERM.
class PreferOwnSocket final : public platform::IcmpProber {
 public:
  explicit PreferOwnSocket(std::string path)
      : own_(platform::MakeIcmpProber()), service_(std::make_unique<RemoteProber>(std::move(path))) {}

  int Run(std::span<const std::uint32_t> targets, const platform::EchoOptions& options,
          const std::function<void(std::size_t, const platform::EchoChain&)>& onDone) override {
    const int error = own_->Run(targets, options, onDone);
    // Not allowed to open one: the service asks for us.
    if (error == EACCES || error == EPERM) return service_->Run(targets, options, onDone);
    return error;
  }
  // Both are cancelled, since the caller cannot tell which of them is running.
  void Cancel() override {
    own_->Cancel();
    service_->Cancel();
  }

 private:
  std::unique_ptr<platform::IcmpProber> own_;
  std::unique_ptr<RemoteProber> service_;
};

}  // namespace

std::unique_ptr<platform::IcmpProber> MakeUserProber(std::string socketPath) {
  return std::make_unique<PreferOwnSocket>(std::move(socketPath));
}

}  // namespace mv::control
