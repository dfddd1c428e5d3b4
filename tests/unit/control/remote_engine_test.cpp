// The window's engine against a stand-in service on a local socket: what a
// connect asks for, and what happens when the service goes away under a
// tunnel and comes back.
#include "control/remote_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/control_server.h"

namespace mv::control {
namespace {

using namespace std::chrono_literals;

// Answers hello with its state and a connect with success, on a thread of
// its own, and records the lines it got.
class StandInService {
 public:
  // The listener must exist before the thread starts, because Run uses server_ from its first
  // pass.
  explicit StandInService(std::string path) : path_(std::move(path)) {
    server_ = platform::ControlServer::Listen(path_, 0600, std::nullopt, {});
    thread_ = std::thread([this] { Run(); });
  }
  // Wake cuts short the 100 ms Wait so the thread sees stop_ at once. The join happens before
  // server_ is destroyed, so Run never uses a closed server. Resetting a service therefore stands
  // in for the service dying.
  ~StandInService() {
    stop_ = true;
    server_->Wake();
    thread_.join();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Returns true as soon as any recorded line starts with prefix, or false when the timeout runs
  // out first.
  bool WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_)
        if (l.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }

 private:
  // up belongs to this run only, so a service started again answers hello as idle. Each line is
  // recorded and waiters are woken before any answer is sent. Connect and disconnect are each
  // answered with their event followed by the new state.
  void Run() {
    bool up = false;
    while (!stop_) {
      const auto event = server_->Wait(100ms);
      if (event.kind != platform::ControlServer::Event::Kind::kLine) continue;
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(event.line);
      }
      changed_.notify_all();
      const bool hello = event.line.rfind("hello", 0) == 0;
      if (hello) (void)server_->Send(event.peer, up ? "state phase=connected owner=you type=4\n" : "state phase=idle owner=none\n");
      if (event.line.rfind("connect ", 0) == 0) {
        up = true;
        (void)server_->Send(event.peer, "connected framed-ip=10.8.0.6\nstate phase=connected owner=you type=4\n");
      }
      if (event.line == "disconnect") {
        up = false;
        (void)server_->Send(event.peer, "disconnected reason=user\nstate phase=idle owner=none\n");
      }
    }
  }

  std::string path_;
  std::unique_ptr<platform::ControlServer> server_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The engine calls these from its own threads, so events go into a list kept under a mutex. A
// reconnect that is not automatic is recorded as "held".
class RecordingWindow final : public tunnel::TunnelWindow {
 public:
  void ReportStatus(const tunnel::TunnelText&) override {}
  void OnConnected(const std::string&) override { Add("connected"); }
  void OnConnectFailed(const tunnel::TunnelText& t) override { Add("failed " + t.key); }
  void OnDisconnected() override { Add("disconnected"); }
  void OnReconnecting(bool automatic) override { Add(automatic ? "reconnecting" : "held"); }

  // Waits until at least n events are recorded, and returns false if the timeout passes first.
  bool WaitForCount(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void Add(std::string e) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class RemoteEngineTest : public ::testing::Test {
 protected:
  // The directory name holds the process id, so concurrent test runs don't share a socket path.
  // The window is set before any test asks for a connect.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("mvremote-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "control.sock").string();
    window_ = std::make_shared<RecordingWindow>();
    engine_ = std::make_unique<RemoteEngine>(path_, RejoinTimes{50ms, 2s});
    engine_->SetWindow(window_);
  }
  // The engine is destroyed before its socket directory is removed.
  void TearDown() override {
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The space in the password shows up escaped as %20 in the line the service receives.
  static tunnel::ConnectRequest Request(bool reconnect) {
    tunnel::ConnectRequest r;
    r.connectionType = 4;
    r.serverAddress = "10.0.0.1";
    r.serverPort = "1194";
    r.regionCode = 1;
    r.credentials = tunnel::Credentials("alice", "pa ss");
    r.reconnect = reconnect;
    r.reconnectInterval = 7;
    r.guard = true;
    r.allowLan = false;
    return r;
  }
  static std::vector<std::string> Connects(StandInService& service) {
    std::vector<std::string> out;
    for (const auto& l : service.Lines())
      if (l.rfind("connect ", 0) == 0) out.push_back(l);
    return out;
  }

  std::filesystem::path dir_;
  std::string path_;
  std::shared_ptr<RecordingWindow> window_;
  std::unique_ptr<RemoteEngine> engine_;
};

// Flow: connect, kill the service, then start it again. The engine must report reconnecting, send
// the connect line again unchanged once the service is back, and report connected a second time.
TEST_F(RemoteEngineTest, AServiceThatWentAwayUnderAnUpTunnelIsAskedForItAgain) {
  auto service = std::make_unique<StandInService>(path_);
  engine_->StartConnect(Request(true));
  ASSERT_TRUE(window_->WaitForCount(1));
  const auto first = Connects(*service);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0],
            "connect type=4 route=0 address=10.0.0.1 port=1194 region=1 user=alice password=pa%20ss reconnect=1 "
            "interval=7 guard=1 lan=0");
  service.reset();  // killed
  ASSERT_TRUE(window_->WaitForCount(2));
  std::this_thread::sleep_for(300ms);
  service = std::make_unique<StandInService>(path_);  // started again
  ASSERT_TRUE(window_->WaitForCount(3));
  EXPECT_EQ(window_->Events(), (std::vector<std::string>{"connected", "reconnecting", "connected"}));
  EXPECT_EQ(Connects(*service), first);
}

// Each case calls SetUp and TearDown itself, so it starts with a new engine, window and directory.
TEST_F(RemoteEngineTest, NothingIsAskedAgainWithoutReconnectingOrAfterADisconnect) {
  const struct Case {
    const char* what;
    bool reconnect;
    bool disconnect;  // the user asks while the service is away
    std::vector<std::string> events;
  } cases[] = {
      {"without reconnecting", false, false, {"connected", "disconnected"}},
      {"the user disconnects", true, true, {"connected", "reconnecting", "disconnected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    auto service = std::make_unique<StandInService>(path_);
    engine_->StartConnect(Request(c.reconnect));
    ASSERT_TRUE(window_->WaitForCount(1));
    service.reset();
    ASSERT_TRUE(window_->WaitForCount(2));
    // The disconnect is asked for while no service is listening, after the reconnecting event.
    if (c.disconnect) engine_->StartDisconnect(4);
    ASSERT_TRUE(window_->WaitForCount(c.events.size()));
    service = std::make_unique<StandInService>(path_);
    std::this_thread::sleep_for(300ms);
    // After the 300 ms wait, the restarted service must have received no connect line.
    EXPECT_TRUE(Connects(*service).empty());
    EXPECT_EQ(window_->Events(), c.events);
    service.reset();
    TearDown();
  }
}

// With the service never restarted, reconnecting must end in disconnected within 5 seconds.
TEST_F(RemoteEngineTest, AServiceThatStaysAwayIsGivenUp) {
  auto service = std::make_unique<StandInService>(path_);
  engine_->StartConnect(Request(true));
  ASSERT_TRUE(window_->WaitForCount(1));
  service.reset();
  ASSERT_TRUE(window_->WaitForCount(3, 5s));
  EXPECT_EQ(window_->Events(), (std::vector<std::string>{"connected", "reconnecting", "disconnected"}));
}

}  // namespace
}  // namespace mv::control
