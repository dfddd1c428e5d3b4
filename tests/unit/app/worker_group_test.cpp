#include "app/worker_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace mv {
namespace {

using namespace std::chrono_literals;

// Callers wait for the workers and then drop what the workers shared with
// them (windows, sessions): "idle" must mean the bodies' captures are gone.
TEST(WorkerGroup, IdleOnlyAfterWhatTheBodyHeldIsReleased) {
  WorkerGroup group;
  struct Probe {
    explicit Probe(std::atomic<bool>* r) : released(r) {}
    Probe(const Probe&) = delete;
    std::atomic<bool>* released;
    ~Probe() {
      std::this_thread::sleep_for(50ms);  // a slow release widens the window
      released->store(true);
    }
  };
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> released{false};
    auto probe = std::make_shared<Probe>(&released);
    group.Start([probe]() {});
    probe.reset();
    ASSERT_TRUE(group.WaitIdle(5s));
    EXPECT_TRUE(released.load()) << "round " << round;
  }
}

TEST(WorkerGroup, WaitRunsOutWhileAWorkerIsBusyAndEndsWhenAllFinished) {
  WorkerGroup group;
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    group.Start([gate, &done] {
      gate.wait();
      ++done;
    });
  }
  EXPECT_FALSE(group.WaitIdle(30ms));
  go.set_value();
  EXPECT_TRUE(group.WaitIdle(5s));
  EXPECT_EQ(done.load(), 3);
  EXPECT_TRUE(group.WaitIdle(0ms));  // an idle group answers at once
}

}  // namespace
}  // namespace mv
