#pragma once
// The one door between the main window and the tunnel engine. The window
// hands over the values of a connect and asks for a disconnect or an
// adapter removal; outcomes and status texts come back through the
// `TunnelWindow` it registers. Nothing else of the engine's state is seen
// from the window, so the engine can later run in a process of its own.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tunnel/credentials.h"
#include "tunnel/tunnel_text.h"
#include "tunnel/tunnel_types.h"
#include "tunnel/tunnel_window.h"

namespace mv::tunnel {

// The values of one connect.
struct ConnectRequest {
  int connectionType = 0;     // 1, 3, 4 or 5
  int routeMode = 0;          // 0, 1 or 2
  std::string serverAddress;  // dotted IPv4
  std::string serverPort;     // OpenVPN types only
  std::string serverRegion;   // region name, selects the table of route mode 2
  int regionCode = 0;         // the same region as the server list's code
  Credentials credentials;    // the subscriber's, for this connect only
  // What a service that keeps the tunnel does with it; an engine of this
  // process leaves them aside.
  bool reconnect = true;          // try again after a drop nobody asked for
  int reconnectInterval = 5;      // seconds before the first new try
  std::optional<bool> guard;      // leak protection; unset: the service's default
  bool allowLan = true;           // the local network stays reachable under it
};

// A tunnel that outlived the window that started it (the same user's new
// window finds it and shows it).
struct LiveTunnel {
  int connectionType = 0;
  int routeMode = 0;
  std::string serverAddress;
  std::string serverPort;
  int regionCode = 0;
  std::string framedIp;
  bool connected = false;  // false: still connecting, or coming back
  // It went down without being asked to and is being brought back (held:
  // not tried again, kept until its owner disconnects).
  bool reconnecting = false;
  bool held = false;
};

class TunnelEngine {
 public:
  virtual ~TunnelEngine() = default;

  // The window that receives outcomes and status texts; null: none any more
  // (outcomes reported after that are dropped).
  virtual void SetWindow(std::shared_ptr<TunnelWindow> window) = 0;
  // Where a worker's message box goes. It must not wait for the box.
  virtual void SetMessageBox(std::function<void(const TunnelText& text)> show) = 0;

  // The tunnel of this user that is up or coming up now, if any; waits a
  // bounded time for the answer. An engine of this process has none.
  [[nodiscard]] virtual std::optional<LiveTunnel> Attach() = 0;

  // Starts the worker of the request's type; the outcome arrives later.
  virtual void StartConnect(const ConnectRequest& request) = 0;
  // Starts the stop of a tunnel of `connectionType` (OpenVPN for 4 and 5,
  // dial-up for the others). A connect still under way is given up.
  virtual void StartDisconnect(int connectionType) = 0;
  // Removes the TAP device; the outcome is a status text.
  virtual void StartTapRemoval() = 0;

  // The machine's IPsec policy for L2TP: 1 when L2TP uses IPsec.
  [[nodiscard]] virtual int UseIpsec() = 0;
  // Writes it; false (and nothing changed) when it could not be written.
  [[nodiscard]] virtual bool SetUseIpsec(int use) = 0;
  // Starts the flush of the system's DNS cache: 0 once started, else why
  // it could not be (an errno value).
  [[nodiscard]] virtual int StartDnsFlush() = 0;

  // The end of a session: credentials and server address forgotten, route
  // mode 0, not connected.
  virtual void CloseSession() = 0;
};

// The engine of this process, over the process-wide tunnel state and its
// workers.
std::shared_ptr<TunnelEngine> LocalEngine();

}  // namespace mv::tunnel
