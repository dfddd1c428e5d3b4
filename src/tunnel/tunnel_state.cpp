/*
 * Implements the auto-reset event that the OpenVPN worker waits on for the adapter check, and the
 * single process-wide TunnelState with its guarded window and services. State() builds the record
 * on its first call and seeds its services with SystemServices(). Reset puts every field back to
 * its start value, services and window included, so a test must set the window and any doubles
 * again afterwards. The window is held weakly, so Window() yields null once its last owner has
 * released it.
 */
#include "tunnel/tunnel_state.h"

#include "platform/dialer.h"

#include <utility>

namespace mv::tunnel {

void AutoResetEvent::Set() {
  {
    std::lock_guard lock(mutex_);
    signalled_ = true;
  }
  cv_.notify_one();
}

void AutoResetEvent::Wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return signalled_; });
  // Clearing the flag under the lock makes each wake consume the signal, so two Sets before any
  // Wait still release only one waiter.
  signalled_ = false;
}

bool AutoResetEvent::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // With a predicate, wait_for returns false only when the time ran out with the flag still clear,
  // and the flag is left clear.
  if (!cv_.wait_for(lock, timeout, [this] { return signalled_; })) return false;
  signalled_ = false;
  return true;
}

Services SystemServices() {
  Services s;
  s.launcher = platform::MakeSystemLauncher();
  s.interfaces = platform::MakeSystemNetInterfaces();
  s.dialer = platform::CreateSystemDialer();
  return s;
}

// lock() turns the weak reference into a shared one, so the caller keeps the window alive for as
// long as it holds the result.
std::shared_ptr<TunnelWindow> TunnelState::Window() const { return mainWindow_.Get().lock(); }

void TunnelState::SetWindow(std::shared_ptr<TunnelWindow> window) { mainWindow_.Set(window); }

Services TunnelState::GetServices() const { return services_.Get(); }

void TunnelState::SetServices(Services services) { services_.Set(std::move(services)); }

void TunnelState::Reset() {
  connected = 0;
  rasConnection = 0;
  openVpnProcess.Set(nullptr);
  management.Set(nullptr);
  inactivityCount = 0;
  pushed.Set({});
  tapDoneEvent.Set(nullptr);
  tapPresent = 0;
  for (auto* text : {&serverAddress, &serverPort, &serverRegion,
                     &entryName, &framedIp, &tapGuidListed, &tapGuidReported})
    text->Set("");
  connectionType = 0;
  routeMode = 0;
  useIpsec = 0;
  defaultRoute.Set(std::nullopt);
  writtenConfig.Set(std::nullopt);
  mainWindow_.Set({});
  services_.Set(SystemServices());
}

TunnelState& State() {
  static TunnelState* state = [] {
    auto* s = new TunnelState;  // never destroyed: detached workers may outlive main()
    s->SetServices(SystemServices());
    return s;
  }();
  return *state;
}

}  // namespace mv::tunnel
