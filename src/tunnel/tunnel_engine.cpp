#include "tunnel/tunnel_engine.h"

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

  void SetMessageBox(std::function<void(const std::string&)> show) override {
    Services services = State().GetServices();
    services.messageBox = std::move(show);
    State().SetServices(std::move(services));
  }

  void StartConnect(const ConnectRequest& r) override {
    TunnelState& s = State();
    s.serverRegion.Set(r.serverRegion);
    s.serverAddress.Set(r.serverAddress);
    s.connectionType.store(r.connectionType);
    s.routeMode.store(r.routeMode);
    if (r.connectionType == kTypeOpenVpnUdp || r.connectionType == kTypeOpenVpnTcp) {
      s.serverPort.Set(r.serverPort);
      StartOpenVpnWorker();
    } else {
      StartDialWorker();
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

  bool Connected() const override { return State().connected.load() == 1; }
  std::string FramedIp() const override { return State().framedIp.Get(); }
  int ConnectionType() const override { return State().connectionType.load(); }
  int UseIpsec() const override { return State().useIpsec.load(); }
  void SetUseIpsec(int use) override { State().useIpsec.store(use); }

  void CloseSession() override {
    TunnelState& s = State();
    s.password.Set({});
    s.userName.Set({});
    s.serverAddress.Set({});
    s.routeMode.store(0);
    s.connected.store(0);
  }

 private:
  std::weak_ptr<TunnelWindow> window_;
};

}  // namespace

std::shared_ptr<TunnelEngine> LocalEngine() { return std::make_shared<LocalTunnelEngine>(); }

}  // namespace mv::tunnel
