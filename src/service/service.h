#pragma once
// The service's loop: peers come and go on the control socket, their lines
// become requests for the tunnel or for probes, and everything the tunnel's
// workers report goes back out, all on one thread.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>

#include "platform/control_server.h"
#include "service/probe_runner.h"
#include "service/tunnel_host.h"

namespace mv::service {

struct LoopSettings {
  // Who may talk to the service besides root; nullopt: root alone.
  std::optional<gid_t> group;
  // Leave after this long without peers and without work; zero: never.
  std::chrono::milliseconds idleExit{0};
  // How long a stop waits for the tunnel to go down before it leaves anyway.
  std::chrono::milliseconds stopGrace{15000};
};

class ServiceLoop final : public EventSink {
 public:
  ServiceLoop(std::unique_ptr<platform::ControlServer> server, LoopSettings settings);
  ~ServiceLoop() override;

  // Made after the loop, with its inbox and itself as the sink.
  Inbox& GetInbox() { return inbox_; }
  void SetHost(TunnelHost* host) { host_ = host; }
  void SetProbes(ProbeRunner* probes) { probes_ = probes; }

  // Until Stop() and the tunnel is down (or the stop's grace is over), or
  // until it has been idle long enough. 0.
  int Run();
  // Any thread (the signal waiter).
  void Stop();

  void Send(PeerId peer, const control::Event& event) override;

 private:
  void OnLine(PeerId peer, const std::string& line);

  std::unique_ptr<platform::ControlServer> server_;
  LoopSettings settings_;
  Inbox inbox_;
  TunnelHost* host_ = nullptr;
  ProbeRunner* probes_ = nullptr;
  std::atomic<bool> stopRequested_{false};
  std::set<PeerId> allowed_;
};

}  // namespace mv::service
