#pragma once
// What the tunnel workers report to the main window: the status line and the
// three outcomes of a connect. The main window implements it; tests
// implement it with a recorder.
//
// The calls arrive on worker threads. An implementation must not block
// waiting for its user-interface thread (queue the work there instead), and
// must stay safe to call for as long as a worker may still hold it: workers
// reach it only through `TunnelState::Window()`, which hands out a shared
// reference, so a window that wants no more calls unregisters itself with
// `TunnelState::SetWindow(nullptr)` before it goes away; a worker that finds
// no window drops its outcome.
#include <string>

#include "tunnel/openvpn_push.h"
#include "tunnel/tunnel_text.h"

namespace mv::tunnel {

class TunnelWindow {
 public:
  virtual ~TunnelWindow() = default;

  // A text for the status line (control 1029).
  virtual void ReportStatus(const TunnelText& text) = 0;

  // The tunnel is up; `framedIp` is this end's address ("" unknown).
  virtual void OnConnected(const std::string& framedIp) = 0;
  // The connect failed; `message` is shown in the status line.
  virtual void OnConnectFailed(const TunnelText& message) = 0;
  // The tunnel went down (or an OpenVPN connect ended without an adapter).
  virtual void OnDisconnected() = 0;

  // The tunnel went down without being asked to and is wanted still (OpenVPN
  // restarts its connection by itself, or the service brings the tunnel
  // back): it carries nothing until OnConnected comes again, or an end.
  // `automatic` false: it is not tried again, but held until its owner
  // disconnects.
  virtual void OnReconnecting(bool automatic) { (void)automatic; }
  // What the server pushed for this connection, just before OnConnected.
  virtual void OnPushed(const PushedOptions& options) { (void)options; }
};

}  // namespace mv::tunnel
