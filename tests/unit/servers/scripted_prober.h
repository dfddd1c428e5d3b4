#pragma once
// A scripted ICMP prober: answers each target's chain from a table of round
// trips, in table order, optionally holding some targets until cancelled.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/icmp.h"

namespace mv::servers::testing {

class ScriptedProber : public platform::IcmpProber {
 public:
  // Round trips in microseconds per target address; nullopt = no answer.
  std::map<std::uint32_t, std::vector<std::optional<std::uint32_t>>> script;
  std::set<std::uint32_t> hang;  // targets whose chain never ends
  int failWith = 0;              // socket error to return
  // Seen by the test.
  std::atomic<int> tries{-100};
  std::atomic<int> payloadSize{-1};
  std::atomic<int> targetCount{-1};
  std::atomic<bool> cancelled{false};

  int Run(std::span<const std::uint32_t> targets, const platform::EchoOptions& options,
          const std::function<void(std::size_t, const platform::EchoChain&)>& onDone) override {
    tries = options.tries;
    payloadSize = static_cast<int>(options.payloadSize);
    targetCount = static_cast<int>(targets.size());
    if (failWith) return failWith;
    bool holding = false;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (cancelled) return 0;
      if (hang.count(targets[i])) {
        holding = true;
        continue;
      }
      platform::EchoChain chain;
      chain.address = targets[i];
      auto it = script.find(targets[i]);
      if (it != script.end()) chain.roundTripsUs = it->second;
      else chain.roundTripsUs.assign(static_cast<std::size_t>(std::max(options.tries, 0)), std::nullopt);
      onDone(i, chain);
    }
    if (holding) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return cancelled.load(); });
    }
    return 0;
  }

  void Cancel() override {
    {
      std::lock_guard lock(mutex_);
      cancelled = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace mv::servers::testing
