#pragma once
// Starts the service's children (OpenVPN, the device and route tools) from
// one thread that lives as long as the service, so that each child is asked
// to end when the service ends, however it ends; and with an environment of
// the service's own, never the one it was started with.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace mv::service {

// What a child of the service finds in its environment.
std::vector<std::string> MinimalEnvironment();

class BoundLauncher final : public platform::ProcessLauncher {
 public:
  explicit BoundLauncher(std::shared_ptr<platform::ProcessLauncher> system);
  ~BoundLauncher() override;

  std::unique_ptr<platform::Process> Start(const platform::LaunchOptions& launch, int& error) override;

 private:
  void Loop();

  std::shared_ptr<platform::ProcessLauncher> system_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mv::service
