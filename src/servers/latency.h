#pragma once
// The latency test's rules: averaging one server's answers, the coordinator
// that probes every listed server at once, and the process-wide flag that
// tells whether a test is running.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/icmp.h"

namespace mv::servers {

// Status of an echo result.
inline constexpr std::uint32_t kEchoSuccess = 0;
inline constexpr std::uint32_t kEchoTimedOut = 11010;

struct EchoResult {
  std::uint32_t address = 0;  // the target, network byte order
  std::uint32_t status = kEchoTimedOut;
  std::uint32_t roundTripMs = 0;
};

// One server's result from the round-trip times of its requests (whole
// milliseconds each; nullopt = not answered): the average of the answers,
// with the largest dropped when `tries` and the number of answers are both
// at least 5; status 11010 when nothing answered.
EchoResult IcmpEcho(std::uint32_t address, const std::vector<std::optional<std::uint32_t>>& roundTripsMs,
                    int tries);
// The same for a prober's chain (microseconds, cut to whole milliseconds).
EchoResult IcmpEcho(const platform::EchoChain& chain, int tries);

// The latency of a result as the window's handler takes it: the round-trip
// time, or -1 when the status is not success.
int LatencyOf(const EchoResult& result);

// The latency column text: "%dms", or for -1 the time-out text used as a
// format without arguments ("%%" shows as "%").
std::string LatencyText(int latency, const std::string& timeoutFormat);

// 1 at program start, 0 while a latency test runs, 1 again after it ended.
std::atomic<int>& ProbeFinished();

// Coordinates one latency test: probes every host at once through one
// prober and reports each server's latency as its chain ends. Run it on a
// worker thread; `Stop` (any thread) ends the wait at once.
class CPingFactory {
 public:
  using ProberFactory = std::function<std::unique_ptr<platform::IcmpProber>()>;
  // latency (-1 none answered) and the target address (network byte order).
  using Report = std::function<void(int latency, std::uint32_t address)>;

  struct Options {
    int tries = 5;               // ping_tries; negative means 5
    int payloadSize = 32;
    int minimumDurationMs = 5000;
  };

  CPingFactory(std::vector<std::string> hosts, ProberFactory makeProber, Report report,
               std::function<bool()> exitPending, Options options);
  CPingFactory(const CPingFactory&) = delete;
  CPingFactory& operator=(const CPingFactory&) = delete;
  ~CPingFactory();

  // Probes and waits: ends when every probe has reported and at least the
  // minimum duration has passed, or at once when `exitPending` turns true
  // or Stop is called. Returns 0, or the prober's error when it could not
  // start (the wait for the minimum duration still happens).
  int Run();
  void Stop();
  // `exitPending` has turned true: the wait looks at it again at once. The
  // flag is only read when something wakes the wait, so whoever sets it
  // calls this (any thread).
  void Wake();

  [[nodiscard]] bool running() const { return running_.load(); }
  [[nodiscard]] int activeProbes() const { return activeProbes_.load(); }
  [[nodiscard]] const std::vector<std::string>& hosts() const { return hosts_; }

 private:
  void OnProbeDone();

  std::vector<std::string> hosts_;
  ProberFactory makeProber_;
  Report report_;
  std::function<bool()> exitPending_;
  Options options_;
  std::atomic<int> activeProbes_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> cancelIssued_{false};  // what is still out is dropped
  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<platform::IcmpProber> prober_;  // guarded by mutex_
};

}  // namespace mv::servers
