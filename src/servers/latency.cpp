#include "servers/latency.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "servers/server_record.h"

namespace mv::servers {

namespace {

// The rules of one server's result over its answers in whole milliseconds;
// `ms(i)` is the i-th request's round trip, nullopt when not answered.
template <typename Ms>
EchoResult Summarise(std::uint32_t address, std::size_t count, Ms ms, int tries) {
  std::uint64_t sum = 0;
  std::uint32_t maximum = 0;
  std::uint64_t successes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<std::uint32_t> rtt = ms(i);
    if (!rtt) continue;
    sum += *rtt;
    if (*rtt > maximum) maximum = *rtt;
    ++successes;
  }
  EchoResult r;
  r.address = address;
  if (successes == 0) {
    r.status = kEchoTimedOut;
    return r;
  }
  r.status = kEchoSuccess;
  if (tries >= 5 && successes >= 5) {
    r.roundTripMs = static_cast<std::uint32_t>((sum - maximum) / (successes - 1));
  } else {
    r.roundTripMs = static_cast<std::uint32_t>(sum / successes);
  }
  return r;
}

}  // namespace

EchoResult IcmpEcho(std::uint32_t address, const std::vector<std::optional<std::uint32_t>>& roundTripsMs, int tries) {
  return Summarise(address, roundTripsMs.size(), [&](std::size_t i) { return roundTripsMs[i]; }, tries);
}

EchoResult IcmpEcho(const platform::EchoChain& chain, int tries) {
  // Read in place: a test over thousands of servers allocates nothing here.
  const auto& us = chain.roundTripsUs;
  return Summarise(
      chain.address, us.size(),
      [&](std::size_t i) { return us[i] ? std::optional<std::uint32_t>(*us[i] / 1000) : std::nullopt; }, tries);
}

int LatencyOf(const EchoResult& result) {
  if (result.status != kEchoSuccess) return -1;
  // A round trip beyond the int range cannot come from 1000 ms time-outs;
  // keep it from reading as "no answer" all the same.
  return result.roundTripMs > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(result.roundTripMs);
}

std::string LatencyText(int latency, const std::string& timeoutFormat) {
  if (latency != -1) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%dms", latency);
    return buf;
  }
  // A format without arguments: only "%%" means something; any other "%"
  // stays as it is (there is nothing to put in its place).
  std::string out;
  out.reserve(timeoutFormat.size());
  for (std::size_t i = 0; i < timeoutFormat.size(); ++i) {
    out += timeoutFormat[i];
    if (timeoutFormat[i] == '%' && i + 1 < timeoutFormat.size() && timeoutFormat[i + 1] == '%') ++i;
  }
  return out;
}

std::atomic<int>& ProbeFinished() {
  static std::atomic<int> flag{1};
  return flag;
}

CPingFactory::CPingFactory(std::vector<std::string> hosts, ProberFactory makeProber, Report report,
                           std::function<bool()> exitPending, Options options)
    : hosts_(std::move(hosts)),
      makeProber_(std::move(makeProber)),
      report_(std::move(report)),
      exitPending_(std::move(exitPending)),
      options_(options) {
  if (options_.tries < 0) options_.tries = 5;
}

CPingFactory::~CPingFactory() = default;

void CPingFactory::OnProbeDone() {
  // Only the last one wakes the coordinator: a wake per server costs two
  // context switches each for nothing in a test over thousands of them.
  if (activeProbes_.fetch_sub(1) != 1) return;
  // Through the lock, so the wake cannot fall between the coordinator's
  // look at the count and its wait.
  { std::lock_guard lock(mutex_); }
  wake_.notify_all();
}

void CPingFactory::Wake() {
  { std::lock_guard lock(mutex_); }
  wake_.notify_all();
}

void CPingFactory::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    cancelIssued_ = true;
    if (prober_) prober_->Cancel();
  }
  wake_.notify_all();
}

int CPingFactory::Run() {
  running_ = true;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint32_t> targets;
  for (const auto& host : hosts_) {
    if (!host.empty()) targets.push_back(AddressNumber(host));
  }
  activeProbes_ = static_cast<int>(targets.size());

  std::shared_ptr<platform::IcmpProber> prober = makeProber_ ? makeProber_() : nullptr;
  {
    std::lock_guard lock(mutex_);
    prober_ = prober;
    if (stop_ && prober_) prober_->Cancel();
  }
  const bool exiting = exitPending_ && exitPending_();
  int error = 0;
  auto finishOne = [this](std::uint32_t address, int latency) {
    if (report_) report_(latency, address);
    // Leaving the program: probes still running no longer count themselves off.
    if (!(exitPending_ && exitPending_())) OnProbeDone();
  };
  std::thread probes;
  if (!targets.empty() && !exiting) {
    probes = std::thread([&, prober] {
      platform::EchoOptions eo;
      eo.tries = options_.tries;
      eo.payloadSize = static_cast<std::size_t>(options_.payloadSize < 0 ? 0 : options_.payloadSize);
      std::vector<bool> reported(targets.size(), false);
      int rc = prober ? prober->Run(targets, eo,
                                    [&](std::size_t index, const platform::EchoChain& chain) {
                                      if (index < reported.size()) reported[index] = true;
                                      finishOne(chain.address, LatencyOf(IcmpEcho(chain, options_.tries)));
                                    })
                      : -1;
      if (rc != 0) error = rc;
      // A prober that ended without a server's outcome (no socket: every
      // request failed) leaves that server timed out, so the wait can end;
      // unless the test was stopped, which drops what is still out.
      if (!cancelIssued_) {
        for (std::size_t i = 0; i < targets.size(); ++i) {
          if (!reported[i]) finishOne(targets[i], -1);
        }
      }
    });
  }

  {
    std::unique_lock lock(mutex_);
    const auto minimum = std::chrono::milliseconds(options_.minimumDurationMs);
    // Woken by the last probe's end, Stop and Wake (leaving the program):
    // nothing else can end the wait early, so there is nothing to poll.
    while (true) {
      if (stop_ || (exitPending_ && exitPending_())) break;
      if (activeProbes_.load() > 0) {
        wake_.wait(lock);
        continue;
      }
      if (std::chrono::steady_clock::now() - start > minimum) break;
      wake_.wait_until(lock, start + minimum + std::chrono::microseconds(1));
    }
    cancelIssued_ = true;
    if (prober_) prober_->Cancel();
  }
  // Cancelled probes end at once; finished ones have ended already.
  if (probes.joinable()) probes.join();
  running_ = false;
  return error;
}

}  // namespace mv::servers
