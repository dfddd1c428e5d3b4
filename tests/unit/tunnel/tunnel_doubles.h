#pragma once
// Doubles for the tunnel engine's window and platform services, shared by
// the unit and end-to-end tests of the tunnel.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dialer.h"
#include "platform/net_interfaces.h"
#include "platform/process.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/tunnel_window.h"

namespace mv::test {

// Records every call in order, as "status:<text>", "connected",
// "failed:<message>", "disconnected".
class RecordingWindow final : public tunnel::TunnelWindow {
 public:
  void ReportStatus(const std::string& text) override { Add("status:" + text); }
  void OnConnected() override { Add("connected"); }
  void OnConnectFailed(const std::string& message) override { Add("failed:" + message); }
  void OnDisconnected() override { Add("disconnected"); }

  std::vector<std::string> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Only the outcome calls, in order.
  std::vector<std::string> Outcomes() const {
    std::vector<std::string> out;
    for (const auto& e : Events())
      if (e.rfind("status:", 0) != 0) out.push_back(e);
    return out;
  }
  std::vector<std::string> Statuses() const {
    std::vector<std::string> out;
    for (const auto& e : Events())
      if (e.rfind("status:", 0) == 0) out.push_back(e.substr(7));
    return out;
  }
  // Waits until an event satisfying `match` has been recorded.
  bool WaitFor(const std::function<bool(const std::string&)>& match,
               std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_)
        if (match(e)) return true;
      return false;
    });
  }
  // Waits for the n-th outcome call (1 = the first).
  bool WaitForOutcomes(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t count = 0;
      for (const auto& e : events_)
        if (e.rfind("status:", 0) != 0) ++count;
      return count >= n;
    });
  }

 private:
  void Add(std::string e) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A process that "runs" until it is terminated or told to end.
class FakeProcess final : public platform::Process {
 public:
  explicit FakeProcess(int exitCode = 0, bool running = false)
      : exitCode_(exitCode), running_(running) {}
  pid_t Pid() const override { return 4242; }
  std::optional<int> TryExitCode() override {
    std::lock_guard lock(mutex_);
    if (running_) return std::nullopt;
    return exitCode_;
  }
  int Wait() override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !running_; });
    return exitCode_;
  }
  bool Terminate() override {
    std::lock_guard lock(mutex_);
    ++terminations_;
    if (!running_) return false;
    running_ = false;
    exitCode_ = 137;
    cv_.notify_all();
    return true;
  }
  int Terminations() const {
    std::lock_guard lock(mutex_);
    return terminations_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int exitCode_;
  bool running_;
  int terminations_ = 0;
};

// Records every start. With a real launcher behind it the programs really
// run; without one, a start "succeeds" with an ended FakeProcess and the
// `onStart` hook (if set) plays the program's part.
class RecordingLauncher final : public platform::ProcessLauncher {
 public:
  explicit RecordingLauncher(std::shared_ptr<platform::ProcessLauncher> real = nullptr)
      : real_(std::move(real)) {}

  std::unique_ptr<platform::Process> Start(const platform::LaunchOptions& launch, int& error) override {
    {
      std::lock_guard lock(mutex_);
      starts_.push_back(launch);
    }
    if (onStart) onStart(launch);
    if (real_) return real_->Start(launch, error);
    error = 0;
    return std::make_unique<FakeProcess>();
  }

  std::vector<platform::LaunchOptions> Starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  // The argument lists of the starts whose program lies in `folder` ("route", "openvpn").
  std::vector<std::vector<std::string>> StartsIn(const std::string& folder) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& s : Starts()) {
      const auto dir = s.workingDir;
      if (dir.size() >= folder.size() + 1 &&
          dir.compare(dir.size() - folder.size() - 1, std::string::npos, "/" + folder) == 0)
        out.push_back(s.argv);
    }
    return out;
  }

  std::function<void(const platform::LaunchOptions&)> onStart;

 private:
  std::shared_ptr<platform::ProcessLauncher> real_;
  mutable std::mutex mutex_;
  std::vector<platform::LaunchOptions> starts_;
};

// Interfaces given by a table: name -> address ("0.0.0.0" for none).
class FakeInterfaces final : public platform::NetInterfaces {
 public:
  void Set(const std::string& name, const std::string& address) {
    std::lock_guard lock(mutex_);
    table_[name] = address;
  }
  void Remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    table_.erase(name);
  }
  bool Exists(const std::string& name) override {
    std::lock_guard lock(mutex_);
    return table_.count(name) != 0;
  }
  std::string IPv4Address(const std::string& name) override {
    std::lock_guard lock(mutex_);
    const auto it = table_.find(name);
    return it == table_.end() ? "" : it->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> table_;
};

// A dialer whose links drop when the test says so.
class ScriptedDialer final : public platform::Dialer {
 public:
  int Dial(const platform::DialParams&, platform::DialNotifier, platform::DialConnection& c) override {
    c = 7;
    return 0;
  }
  int HangUp(platform::DialConnection connection) override {
    std::lock_guard lock(mutex_);
    hangUps_.push_back(connection);
    return 0;
  }
  bool WaitForDisconnect(platform::DialConnection connection) override {
    std::unique_lock lock(mutex_);
    if (connection == 0 || !watchable_) return false;
    cv_.wait(lock, [this] { return dropped_; });
    return true;
  }
  int SetCredentials(const std::string&, const std::string&, const platform::EntryCredentials&) override {
    return 0;
  }
  std::string ErrorText(int) override { return ""; }
  std::optional<std::string> LocalAddress(platform::DialConnection) override { return std::nullopt; }

  void Drop() {
    std::lock_guard lock(mutex_);
    dropped_ = true;
    cv_.notify_all();
  }
  void SetWatchable(bool w) {
    std::lock_guard lock(mutex_);
    watchable_ = w;
  }
  std::vector<platform::DialConnection> HangUps() const {
    std::lock_guard lock(mutex_);
    return hangUps_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool dropped_ = false;
  bool watchable_ = true;
  std::vector<platform::DialConnection> hangUps_;
};

// Collects the texts of the engine's message boxes.
class MessageBoxes {
 public:
  std::function<void(const std::string&)> Hook() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      texts_.push_back(text);
    };
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

}  // namespace mv::test
