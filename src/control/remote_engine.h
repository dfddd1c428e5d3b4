#pragma once
// The tunnel engine as a front end that runs as the user sees it: every
// connect, disconnect and tool goes to the service as a request, and the
// service's events come back as the engine's reports. The state the window
// needs is what the events said, never a call across while it waits.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "control/protocol.h"
#include "control/service_client.h"
#include "tunnel/tunnel_engine.h"

namespace mv::control {

// The texts a front end shows when the service cannot be reached.
inline constexpr const char* kServiceNotRunningKey = "msg_service_not_running";
inline constexpr const char* kServiceNotAllowedKey = "msg_service_not_allowed";
inline constexpr const char* kServiceBusyKey = "msg_service_busy";

// How often and how long a front end looks for the service again after it
// went away under a tunnel.
struct RejoinTimes {
  std::chrono::milliseconds every{1000};
  std::chrono::milliseconds giveUpAfter{120000};
};

// When the service itself goes away under a tunnel that was up (it was
// killed, or restarted), the engine looks for it again for a while and asks
// the same connect of it once more; the window meanwhile hears that the
// tunnel is coming back.
class RemoteEngine final : public tunnel::TunnelEngine {
 public:
  explicit RemoteEngine(std::string socketPath = DefaultSocketPath(), RejoinTimes rejoin = RejoinTimes());
  ~RemoteEngine() override;

  void SetWindow(std::shared_ptr<tunnel::TunnelWindow> window) override;
  void SetMessageBox(std::function<void(const tunnel::TunnelText& text)> show) override;
  std::optional<tunnel::LiveTunnel> Attach() override;
  void StartConnect(const tunnel::ConnectRequest& request) override;
  void StartDisconnect(int connectionType) override;
  void StartTapRemoval() override;
  int UseIpsec() override;
  bool SetUseIpsec(int use) override;
  int StartDnsFlush() override;
  void CloseSession() override;

 private:
  enum class Expect { kNone, kConnect, kUp, kDown };

  // Connected to the service and answered; false, with the reason, when it
  // cannot be reached.
  bool Ensure(Unreachable* why);
  void Drop();
  void OnEvent(const Event& event);
  void OnClosed(const ServiceConnection* connection);
  void TellUnreachable(Unreachable why, bool asConnectOutcome);
  // Seeks the service again and asks it for the wanted tunnel (its own thread).
  void RejoinLoop();
  void StopRejoin();
  // Asks for the wanted tunnel over the connection there is now.
  bool SendWanted();
  // Waits (bounded) until `done` holds, under the lock.
  template <typename F>
  bool WaitFor(std::unique_lock<std::mutex>& lock, F done);

  const std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<ServiceConnection> connection_;
  bool lost_ = false;
  std::shared_ptr<tunnel::TunnelWindow> window_;
  std::function<void(const tunnel::TunnelText&)> box_;
  std::optional<State> state_;
  std::uint64_t states_ = 0;
  std::optional<int> dnsResult_;
  std::optional<Refused> refusal_;
  std::uint64_t refusals_ = 0;
  Expect expect_ = Expect::kNone;
  // The connect of the tunnel wanted now, credentials included, for that
  // tunnel's life: what is asked again of a service that came back.
  std::optional<tunnel::ConnectRequest> wanted_;
  bool everUp_ = false;  // the wanted tunnel was up once
  const RejoinTimes rejoin_;
  std::mutex rejoinMutex_;  // the search's thread object
  std::thread rejoinThread_;
  bool rejoining_ = false;
  bool stopRejoin_ = false;
  bool closing_ = false;  // the engine goes: nothing new starts
};

}  // namespace mv::control
