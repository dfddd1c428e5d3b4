#pragma once
// The one door between the main window and the tunnel engine. The window
// hands over the values of a connect and asks for a disconnect or an
// adapter removal; outcomes and status texts come back through the
// `TunnelWindow` it registers. Nothing else of the engine's state is seen
// from the window, so the engine can later run in a process of its own.
#include <functional>
#include <memory>
#include <string>

#include "tunnel/tunnel_window.h"

namespace mv::tunnel {

// The values of one connect.
struct ConnectRequest {
  int connectionType = 0;     // 1, 3, 4 or 5
  int routeMode = 0;          // 0, 1 or 2
  std::string serverAddress;  // dotted IPv4
  std::string serverPort;     // OpenVPN types only
  std::string serverRegion;   // region name, selects the table of route mode 2
};

class TunnelEngine {
 public:
  virtual ~TunnelEngine() = default;

  // The window that receives outcomes and status texts; null: none any more
  // (outcomes reported after that are dropped).
  virtual void SetWindow(std::shared_ptr<TunnelWindow> window) = 0;
  // Where a worker's message box goes. It must not wait for the box.
  virtual void SetMessageBox(std::function<void(const std::string& text)> show) = 0;

  // Starts the worker of the request's type; the outcome arrives later.
  virtual void StartConnect(const ConnectRequest& request) = 0;
  // Starts the stop of a tunnel of `connectionType` (OpenVPN for 4 and 5,
  // dial-up for the others).
  virtual void StartDisconnect(int connectionType) = 0;
  // Removes the TAP device; the outcome is a status text.
  virtual void StartTapRemoval() = 0;

  [[nodiscard]] virtual bool Connected() const = 0;
  // This end's tunnel address once connected, "" when unknown.
  [[nodiscard]] virtual std::string FramedIp() const = 0;
  // The connection type of the last connect (or the one the log-in remembered).
  [[nodiscard]] virtual int ConnectionType() const = 0;
  // 1 when L2TP uses IPsec.
  [[nodiscard]] virtual int UseIpsec() const = 0;
  virtual void SetUseIpsec(int use) = 0;

  // The end of a session: credentials and server address forgotten, route
  // mode 0, not connected.
  virtual void CloseSession() = 0;
};

// The engine of this process, over the process-wide tunnel state and its
// workers.
std::shared_ptr<TunnelEngine> LocalEngine();

}  // namespace mv::tunnel
