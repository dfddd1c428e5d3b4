/*
 * Implements the engine inside this process: each call writes its values into the process-wide
 * TunnelState and starts the worker that acts on them, choosing the OpenVPN or the dial-up worker
 * by whether the type is one of the two OpenVPN types. Attach always answers nullopt.
 */
#include "tunnel/tunnel_engine.h"

#include "platform/dns_cache.h"
#include "tunnel/dialup.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/workers.h"

namespace mv::tunnel {
namespace {

class LocalTunnelEngine final : public TunnelEngine {
 public:
  void SetWindow(std::shared_ptr<TunnelWindow> window) override {
    window_ = window;
    State().SetWindow(std::move(window));
  }

  void SetMessageBox(std::function<void(const TunnelText&)> show) override {
    // Services is copied, changed and stored back whole, so the other services it holds stay as
    // they were.
    Services services = State().GetServices();
    services.messageBox = std::move(show);
    State().SetServices(std::move(services));
  }

  std::optional<LiveTunnel> Attach() override { return std::nullopt; }

  void StartConnect(const ConnectRequest& r) override {
    TunnelState& s = State();
    s.serverRegion.Set(r.serverRegion);
    s.serverAddress.Set(r.serverAddress);
    s.connectionType.store(r.connectionType);
    s.routeMode.store(r.routeMode);
    if (r.connectionType == kTypeOpenVpnUdp || r.connectionType == kTypeOpenVpnTcp) {
      s.serverPort.Set(r.serverPort);
      StartOpenVpnWorker(r.credentials);
    } else {
      StartDialWorker(r.credentials);
    }
  }

  void StartDisconnect(int connectionType) override {
    if (connectionType == kTypeOpenVpnUdp || connectionType == kTypeOpenVpnTcp) {
      StartStopOpenVpnWorker();
    } else {
      StartHangUpWorker();
    }
  }

  void StartTapRemoval() override { StartTapRemovalWorker(window_); }

  int UseIpsec() override {
    const int use = ReadIpsecAllowed();
    State().useIpsec.store(use);
    return use;
  }

  bool SetUseIpsec(int use) override {
    TunnelState& s = State();
    // Stored as 0 or 1; the previous value is kept so it can be put back when the policy read back
    // does not show the new choice.
    const int before = s.useIpsec.exchange(use != 0 ? 1 : 0);
    WriteIpsecPolicy();
    // A policy that could not be written keeps the old choice, so nobody
    // claims what the system does not do.
    if (ReadIpsecAllowed() == (use != 0 ? 1 : 0)) return true;
    s.useIpsec.store(before);
    return false;
  }

  int StartDnsFlush() override { return platform::StartDnsCacheFlush(); }

  void CloseSession() override {
    TunnelState& s = State();
    s.serverAddress.Set({});
    s.routeMode.store(0);
    s.connected.store(0);
  }

 private:
  // Weak, so the engine does not keep the window alive; it is only handed on to the removal
  // worker.
  std::weak_ptr<TunnelWindow> window_;
};

}  // namespace

std::shared_ptr<TunnelEngine> LocalEngine() { return std::make_shared<LocalTunnelEngine>(); }

}  // namespace mv::tunnel
