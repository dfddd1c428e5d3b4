/*
 * Runs every child start on one worker thread that lives as long as the launcher. Start adds a
 * copy of the request with the minimal environment and dieWithParent set to the queue, wakes Loop
 * and blocks on a promise until the wrapped launcher answers.
 */
#include "service/bound_launcher.h"

#include <future>

namespace mv::service {

std::vector<std::string> MinimalEnvironment() {
  return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
}

BoundLauncher::BoundLauncher(std::shared_ptr<platform::ProcessLauncher> system)
    : system_(std::move(system)), thread_([this] { Loop(); }) {}

BoundLauncher::~BoundLauncher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void BoundLauncher::Loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // The queue is empty here only when stopping, so jobs queued before the destructor still
      // run.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

std::unique_ptr<platform::Process> BoundLauncher::Start(const platform::LaunchOptions& launch, int& error) {
  platform::LaunchOptions bound = launch;
  bound.environment = MinimalEnvironment();
  bound.dieWithParent = true;
  std::promise<std::pair<std::unique_ptr<platform::Process>, int>> done;
  auto result = done.get_future();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      error = ECANCELED;
      return nullptr;
    }
    // The job captures locals by reference; Start does not return until the future below has been
    // set.
    jobs_.push_back([&] {
      int e = 0;
      auto process = system_->Start(bound, e);
      done.set_value({std::move(process), e});
    });
  }
  cv_.notify_all();
  auto [process, e] = result.get();
  error = e;
  return std::move(process);
}

}  // namespace mv::service
