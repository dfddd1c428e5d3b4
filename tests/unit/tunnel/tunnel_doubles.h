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
#include <thread>
#include <utility>
#include <vector>

#include "platform/dialer.h"
#include "platform/net_interfaces.h"
#include "platform/process.h"
#include "app/language.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/tunnel_window.h"

namespace mv::test {

// Polls `done` until it holds or the time is up.
template <typename F>
bool Eventually(F&& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Records every call in order, as "status:<text>", "connected",
// "failed:<message>", "disconnected".
class RecordingWindow final : public tunnel::TunnelWindow {
 public:
  // Texts as the window would show them in the language loaded now.
  void ReportStatus(const tunnel::TunnelText& text) override {
    Add("status:" + tunnel::FormatTunnelText(text, lang::Translate));
  }
  void OnConnected(const std::string&) override { Add("connected"); }
  void OnConnectFailed(const tunnel::TunnelText& message) override {
    Add("failed:" + tunnel::FormatTunnelText(message, lang::Translate));
  }
  void OnDisconnected() override { Add("disconnected"); }
  void OnReconnecting(bool automatic) override { Add(automatic ? "reconnecting" : "held"); }
  void OnPushed(const tunnel::PushedOptions& options) override {
    std::lock_guard lock(mutex_);
    pushed_.push_back(options);
  }

  // What each OnPushed brought, in order.
  std::vector<tunnel::PushedOptions> Pushed() const {
    std::lock_guard lock(mutex_);
    return pushed_;
  }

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
  std::vector<tunnel::PushedOptions> pushed_;
};

// A process that "runs" until it is killed, asked to end (unless it ignores
// that) or ended by the test.
class FakeProcess final : public platform::Process {
 public:
  explicit FakeProcess(int exitCode = 0, bool running = false, bool ignoresStop = false)
      : exitCode_(exitCode), running_(running), ignoresStop_(ignoresStop) {}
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
  std::optional<int> WaitFor(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return !running_; })) return std::nullopt;
    return exitCode_;
  }
  bool Terminate() override {
    std::lock_guard lock(mutex_);
    ++terminations_;
    return EndLocked(137);
  }
  bool Stop() override {
    std::lock_guard lock(mutex_);
    ++stops_;
    return ignoresStop_ ? running_ : EndLocked(143);
  }
  // The program ends by itself with `code`.
  void End(int code) {
    std::lock_guard lock(mutex_);
    EndLocked(code);
  }
  int Terminations() const {
    std::lock_guard lock(mutex_);
    return terminations_;
  }
  int Stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }

 private:
  bool EndLocked(int code) {
    if (!running_) return false;
    running_ = false;
    exitCode_ = code;
    cv_.notify_all();
    return true;
  }
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int exitCode_;
  bool running_;
  bool ignoresStop_;
  int terminations_ = 0;
  int stops_ = 0;
};

// Records every start. With a real launcher behind it the programs really
// run; without one, a start "succeeds" with the process `makeProcess` gives
// (an ended FakeProcess when unset) and the `onStart` hook (if set) plays
// the program's part.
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
    if (makeProcess) return makeProcess(launch);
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
  std::function<std::unique_ptr<platform::Process>(const platform::LaunchOptions&)> makeProcess;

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
  std::optional<DefaultRoute> CurrentDefaultRoute() override {
    std::lock_guard lock(mutex_);
    return defaultRoute_;
  }
  void SetDefaultRoute(std::optional<DefaultRoute> route) {
    std::lock_guard lock(mutex_);
    defaultRoute_ = std::move(route);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> table_;
  std::optional<DefaultRoute> defaultRoute_;
};

// A dialer that plays a script of (state, error) notifications on a thread
// of its own after a dial starts (connection 42), or refuses the dial; its
// links drop when the test says so. Records dials, hang-ups and credentials.
class ScriptedDialer final : public platform::Dialer {
 public:
  std::vector<std::pair<int, int>> script;  // played back after a dial starts
  int refuseWith = 0;
  std::optional<std::string> localAddress = "10.66.0.2";
  // Runs on the playback thread just before the notification of that state.
  std::function<void(int state)> beforeState;

  ~ScriptedDialer() override {
    Drop();
    if (player_.joinable()) player_.join();
  }

  int Dial(const platform::DialParams& params, platform::DialNotifier notifier,
           platform::DialConnection& connection) override {
    if (player_.joinable()) player_.join();  // the previous dial's playback
    std::lock_guard lock(mutex_);
    played_ = false;
    dials_.push_back(params);
    if (refuseWith != 0) return refuseWith;
    connection = 42;
    player_ = std::thread([this, notifier] {
      for (const auto& [state, error] : script) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (beforeState) beforeState(state);
        notifier(state, error);
      }
      std::lock_guard lock(mutex_);
      played_ = true;
      cv_.notify_all();
    });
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
  int SetCredentials(const std::string& phonebook, const std::string& entry,
                     const platform::EntryCredentials& credentials) override {
    std::lock_guard lock(mutex_);
    credentials_.push_back({phonebook, entry, credentials});
    return 0;
  }
  std::string ErrorText(int error) override { return "text for " + std::to_string(error); }
  std::optional<std::string> LocalAddress(platform::DialConnection connection) override {
    return connection == 42 ? localAddress : std::nullopt;
  }

  void Drop() {
    std::lock_guard lock(mutex_);
    dropped_ = true;
    cv_.notify_all();
  }
  void SetWatchable(bool w) {
    std::lock_guard lock(mutex_);
    watchable_ = w;
  }
  // Waits for the playback to end; afterwards its thread holds nothing.
  bool WaitPlayed() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return played_; });
  }
  void Join() {
    if (!player_.joinable()) return;
    WaitPlayed();
    player_.join();
  }

  struct Credentials {
    std::string phonebook, entry;
    platform::EntryCredentials value;
  };
  std::vector<platform::DialParams> Dials() const {
    std::lock_guard lock(mutex_);
    return dials_;
  }
  std::vector<platform::DialConnection> HangUps() const {
    std::lock_guard lock(mutex_);
    return hangUps_;
  }
  std::vector<Credentials> CredentialsSet() const {
    std::lock_guard lock(mutex_);
    return credentials_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool played_ = false;
  bool dropped_ = false;
  bool watchable_ = true;
  std::thread player_;
  std::vector<platform::DialParams> dials_;
  std::vector<platform::DialConnection> hangUps_;
  std::vector<Credentials> credentials_;
};

// Collects the texts of the engine's message boxes.
class MessageBoxes {
 public:
  std::function<void(const tunnel::TunnelText&)> Hook() {
    return [this](const tunnel::TunnelText& text) {
      std::lock_guard lock(mutex_);
      texts_.push_back(tunnel::FormatTunnelText(text, lang::Translate));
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
