#pragma once
// Detached worker threads counted so that shutdown and tests can wait for
// them. A group is created once and never destroyed: workers may still be
// finishing while static objects are torn down.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace mv {

class WorkerGroup {
 public:
  WorkerGroup() = default;
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  void Start(std::function<void()> body) {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    std::thread([this, body = std::move(body)]() mutable {
      body();
      body = nullptr;  // what it held goes before the count says it is done
      std::lock_guard lock(mutex_);
      --running_;
      idle_.notify_all();
    }).detach();
  }

  // True when no worker runs any more; false when the time ran out first.
  [[nodiscard]] bool WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace mv
