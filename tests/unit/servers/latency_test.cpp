/*
 * Tests how per-try echo round trips become one latency, how a latency is shown as text, and how
 * CPingFactory probes a host list. CPingFactory builds a prober through its factory callback and
 * hands it every non-empty host as a target. It reports each outcome as a latency and address
 * through its report callback. Run lasts at least the minimum duration unless Stop is called, or
 * unless the exit callback turns true and Wake is called. FactoryRun wires one shared
 * ScriptedProber into each factory so the test can read what the prober saw.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "scripted_prober.h"
#include "servers/latency.h"
#include "servers/server_record.h"

namespace mv::servers {
namespace {

using testing::ScriptedProber;
using Ms = std::vector<std::optional<std::uint32_t>>;
constexpr auto none = std::nullopt;

TEST(IcmpEcho, Averaging) {
  struct Case {
    int tries;
    Ms answers;
    std::uint32_t status;
    std::uint32_t rtt;
  };
  // Averages use integer division. With five or more answers the largest is dropped first:
  // 20,21,22,23,90 gives 86/4 = 21, and five answers of six give (10+12+14+16)/4 = 13. With fewer
  // answers, all of them count: 20,30,46 gives 96/3 = 32.
  const Case cases[] = {
      {5, {20, 21, 22, 23, 90}, kEchoSuccess, 21},  // 90 dropped: 86 / 4
      {4, {20, 21, 22, 90}, kEchoSuccess, 38},      // no drop: 153 / 4
      {5, {20, none, 30, none, 46}, kEchoSuccess, 32},  // 3 of 5: nothing dropped
      {6, {10, 10, 10, 10, 10, 70}, kEchoSuccess, 10},
      {6, {none, 10, 12, 14, 16, 100}, kEchoSuccess, 13},  // 5 answers of 6: drop
      {1, {7}, kEchoSuccess, 7},
      {5, {none, none, none, none, none}, kEchoTimedOut, 0},
      {0, {}, kEchoTimedOut, 0},
  };
  for (const auto& c : cases) {
    // The address passes into the result unchanged whatever the outcome.
    const auto r = IcmpEcho(0x01020304u, c.answers, c.tries);
    EXPECT_EQ(r.status, c.status) << c.tries;
    EXPECT_EQ(r.address, 0x01020304u);
    if (c.status == kEchoSuccess) {
      EXPECT_EQ(r.roundTripMs, c.rtt) << c.tries;
      EXPECT_EQ(LatencyOf(r), static_cast<int>(c.rtt));
    } else {
      EXPECT_EQ(LatencyOf(r), -1);
    }
  }
}

TEST(IcmpEcho, ChainTimesAreCutToWholeMilliseconds) {
  platform::EchoChain chain;
  chain.address = 9;
  // Microseconds are cut, not rounded: 20999 counts as 20 and 23999 counts as 23.
  chain.roundTripsUs = {20999, 21000, 22500, 23999, 90001};
  EXPECT_EQ(IcmpEcho(chain, 5).roundTripMs, 21u);  // 20+21+22+23 = 86 / 4
}

TEST(LatencyText, MillisecondsOrTheTimeOutFormat) {
  EXPECT_EQ(LatencyText(21, "Timeout"), "21ms");
  EXPECT_EQ(LatencyText(0, "Timeout"), "0ms");
  // Only -1 selects the time-out text. That text is used as a format in which "%%" becomes "%" and
  // any other specifier stays as written.
  EXPECT_EQ(LatencyText(-1, "Timeout"), "Timeout");
  EXPECT_EQ(LatencyText(-1, "超时"), "超时");
  EXPECT_EQ(LatencyText(-1, "100%% lost"), "100% lost");
  EXPECT_EQ(LatencyText(-1, "%d %s %"), "%d %s %");  // nothing to fill in
  EXPECT_EQ(LatencyText(-1, ""), "");
}

// Runs a factory over `hosts` with the prober and collects its reports.
struct FactoryRun {
  // Shared by the test and by each Forward, so what the factory's own prober saw stays readable
  // outside the factory.
  std::shared_ptr<ScriptedProber> prober = std::make_shared<ScriptedProber>();
  std::atomic<bool> exitPending{false};
  // Guards reports, because the report callback runs on whatever thread calls the factory's Run,
  // and several tests start that call on a thread of their own.
  std::mutex mutex;
  std::vector<std::pair<int, std::uint32_t>> reports;
  CPingFactory::Options options;

  // 300 ms is long enough to measure the minimum duration; tests that do not measure it set the
  // minimum to 0.
  FactoryRun() { options.minimumDurationMs = 300; }

  std::unique_ptr<CPingFactory> Make(std::vector<std::string> hosts) {
    return std::make_unique<CPingFactory>(
        std::move(hosts),
        [p = prober]() -> std::unique_ptr<platform::IcmpProber> {
          p->cancelled = false;  // a fresh prober for each run
          return std::make_unique<Forward>(p);
        },
        [this](int latency, std::uint32_t address) {
          std::lock_guard lock(mutex);
          reports.emplace_back(latency, address);
        },
        [this] { return exitPending.load(); }, options);
  }

  // Hands the shared scripted prober to the factory, which owns its prober.
  struct Forward : platform::IcmpProber {
    explicit Forward(std::shared_ptr<ScriptedProber> p) : p(std::move(p)) {}
    int Run(std::span<const std::uint32_t> t, const platform::EchoOptions& o,
            const std::function<void(std::size_t, const platform::EchoChain&)>& d) override {
      return p->Run(t, o, d);
    }
    void Cancel() override { p->Cancel(); }
    std::shared_ptr<ScriptedProber> p;
  };
};

TEST(CPingFactory, ReportsEveryListedHostAndLastsTheMinimum) {
  FactoryRun run;
  const auto a = AddressNumber("10.0.0.1");
  const auto b = AddressNumber("10.0.0.2");
  run.prober->script[a] = {20000, 21000, 22000, 23000, 90000};
  auto factory = run.Make({"10.0.0.1", "", "10.0.0.2", "bogus"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(factory->Run(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(run.prober->targetCount, 3);  // the empty host is skipped
  // With default options, the prober is asked for five tries with a 32-byte payload.
  EXPECT_EQ(run.prober->tries, 5);
  EXPECT_EQ(run.prober->payloadSize, 32);
  EXPECT_EQ(factory->activeProbes(), 0);
  EXPECT_FALSE(factory->running());
  ASSERT_EQ(run.reports.size(), 3u);
  EXPECT_EQ(run.reports[0], std::make_pair(21, a));
  EXPECT_EQ(run.reports[1], std::make_pair(-1, b));
  // An address that does not parse is still probed, as all bits set.
  EXPECT_EQ(run.reports[2], std::make_pair(-1, kAddressNone));
}

TEST(CPingFactory, AnEmptyListStillLastsTheMinimum) {
  FactoryRun run;
  auto factory = run.Make({});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(factory->Run(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_TRUE(run.reports.empty());
}

TEST(CPingFactory, NegativeTriesMeanFive) {
  FactoryRun run;
  run.options.tries = -3;
  run.options.minimumDurationMs = 0;
  auto factory = run.Make({"10.0.0.1"});
  EXPECT_EQ(factory->Run(), 0);
  EXPECT_EQ(run.prober->tries, 5);
}

TEST(CPingFactory, WaitsForTheSlowestProbe) {
  FactoryRun run;
  run.options.minimumDurationMs = 0;
  run.prober->hang.insert(AddressNumber("10.0.0.9"));
  auto factory = run.Make({"10.0.0.1", "10.0.0.9"});
  std::thread t([&] { (void)factory->Run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(factory->running());  // one probe is still out
  EXPECT_EQ(factory->activeProbes(), 1);
  factory->Stop();
  t.join();
  EXPECT_TRUE(run.prober->cancelled);
}

TEST(CPingFactory, LeavingTheProgramEndsTheWaitAtOnce) {
  FactoryRun run;
  run.options.minimumDurationMs = 60000;
  run.prober->hang.insert(AddressNumber("10.0.0.9"));
  auto factory = run.Make({"10.0.0.1", "10.0.0.9"});
  std::thread t([&] { (void)factory->Run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  run.exitPending = true;
  factory->Wake();
  t.join();  // well before the minute is up
  EXPECT_TRUE(run.prober->cancelled);
  EXPECT_EQ(run.reports.size(), 1u);
}

// Leaving the program while a probe is out: the coordinator stops waiting at
// once, and the probe that ends afterwards still reports but no longer
// counts itself off; one that ended before did.
TEST(CPingFactory, ProbesEndingAfterExitDoNotCountOff) {
  // The first server answers at once; the second's chain ends only once
  // the coordinator has given up on it (the program is leaving).
  struct LateProber : platform::IcmpProber {
    // Reports the first target at once, then blocks until Cancel, and only then reports the
    // second. That second outcome therefore arrives after the coordinator has stopped waiting.
    int Run(std::span<const std::uint32_t> targets, const platform::EchoOptions&,
            const std::function<void(std::size_t, const platform::EchoChain&)>& onDone) override {
      platform::EchoChain first;
      first.address = targets[0];
      first.roundTripsUs = {7000};
      onDone(0, first);
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return cancelled; });
      }
      platform::EchoChain late;
      late.address = targets[1];
      late.roundTripsUs = {9000};
      onDone(1, late);
      return 0;
    }
    void Cancel() override {
      {
        // The flag is set under the lock so Run's waiter cannot test it and go to sleep between
        // the set and the notify.
        std::lock_guard lock(mutex);
        cancelled = true;
      }
      cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false;
  };
  std::atomic<bool> exitPending{false};
  std::mutex mutex;
  std::vector<std::pair<int, std::uint32_t>> reports;
  CPingFactory::Options options;
  options.minimumDurationMs = 60000;
  CPingFactory factory(
      {"10.0.0.1", "10.0.0.2"}, [] { return std::make_unique<LateProber>(); },
      [&](int latency, std::uint32_t address) {
        std::lock_guard lock(mutex);
        reports.emplace_back(latency, address);
      },
      [&] { return exitPending.load(); }, options);
  int result = -1;
  // If result stays -1, Run never assigned it a value.
  std::thread coordinator([&] { result = factory.Run(); });
  // The first result is in and counted off; then the user leaves.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (factory.activeProbes() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Recorded here but asserted only after the join. A failing ASSERT returns from the test, and
  // destroying a still-joinable std::thread calls std::terminate.
  const bool firstCountedOff = factory.activeProbes() == 1;
  exitPending = true;
  factory.Wake();
  coordinator.join();  // well before the minute: leaving ends the wait
  ASSERT_TRUE(firstCountedOff);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], std::make_pair(7, AddressNumber("10.0.0.1")));
  EXPECT_EQ(reports[1], std::make_pair(9, AddressNumber("10.0.0.2")));  // still reported
  EXPECT_EQ(factory.activeProbes(), 1);  // the first counted off, the late one did not
}

TEST(CPingFactory, NoSocketReportsEveryServerAsTimedOut) {
  FactoryRun run;
  run.options.minimumDurationMs = 0;
  // The prober returns 13 before reporting any target. The factory passes 13 on from Run and
  // reports both servers as -1 itself.
  run.prober->failWith = 13;
  auto factory = run.Make({"10.0.0.1", "10.0.0.2"});
  EXPECT_EQ(factory->Run(), 13);
  ASSERT_EQ(run.reports.size(), 2u);
  EXPECT_EQ(run.reports[0].first, -1);
  EXPECT_EQ(run.reports[1].first, -1);
  EXPECT_EQ(factory->activeProbes(), 0);
}

// A prober that returns without some outcomes must not keep the test waiting.
TEST(CPingFactory, ServersAProberLeftOutEndAsTimedOut) {
  // Reports only the first target and then returns, leaving the second target without an outcome.
  struct Partial : platform::IcmpProber {
    int Run(std::span<const std::uint32_t> t, const platform::EchoOptions&,
            const std::function<void(std::size_t, const platform::EchoChain&)>& d) override {
      platform::EchoChain c;
      c.address = t[0];
      c.roundTripsUs = {5000};
      d(0, c);
      return 0;
    }
    void Cancel() override {}
  };
  std::vector<std::pair<int, std::uint32_t>> reports;
  CPingFactory::Options options;
  options.minimumDurationMs = 0;
  CPingFactory factory({"10.0.0.1", "10.0.0.2"}, [] { return std::make_unique<Partial>(); },
                       [&](int l, std::uint32_t a) { reports.emplace_back(l, a); }, [] { return false; }, options);
  EXPECT_EQ(factory.Run(), 0);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].first, 5);
  EXPECT_EQ(reports[1], std::make_pair(-1, AddressNumber("10.0.0.2")));
}

// ProbeFinished holds 1 at start.
TEST(ProbeFinished, IsSetAtStart) { EXPECT_EQ(ProbeFinished().load(), 1); }

}  // namespace
}  // namespace mv::servers
