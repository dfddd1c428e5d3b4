/*
 * Runs the service on one thread: each pass drains the inbox, ticks the tunnel host, handles a
 * requested stop or an idle exit, then waits in the control server until the nearest deadline and
 * handles one event. Accepted peers are checked and kept in allowed_, their lines go to the probe
 * runner or the host, and a closed peer is forgotten by all three.
 */
#include "service/service.h"

#include <algorithm>

#include "app/log.h"

namespace mv::service {

ServiceLoop::ServiceLoop(std::unique_ptr<platform::ControlServer> server, LoopSettings settings)
    : server_(std::move(server)), settings_(settings), inbox_([this] { server_->Wake(); }) {}

ServiceLoop::~ServiceLoop() = default;

void ServiceLoop::Stop() {
  stopRequested_ = true;
  server_->Wake();
}

void ServiceLoop::Send(PeerId peer, const control::Event& event) { (void)server_->Send(peer, control::Encode(event)); }

void ServiceLoop::OnLine(PeerId peer, const std::string& line) {
  // A peer that was turned away at the door is heard no more.
  if (!allowed_.contains(peer)) return;
  auto parsed = control::ParseRequest(line);
  if (auto* refused = std::get_if<control::Refused>(&parsed)) {
    Send(peer, *refused);
    return;
  }
  const auto& request = std::get<control::Request>(parsed);
  if (const auto* probe = std::get_if<control::Probe>(&request)) {
    if (probes_) probes_->Start(peer, *probe);
    return;
  }
  if (host_) host_->Handle(peer, request);
}

int ServiceLoop::Run() {
  using namespace std::chrono;
  std::optional<Clock::time_point> stopBy;
  auto idleSince = Clock::now();
  for (;;) {
    inbox_.Run();
    if (host_) host_->Tick();
    const bool busy = (host_ && host_->Busy()) || (probes_ && probes_->Busy());

    // Only the first pass after Stop() takes the tunnel down and sets the deadline; later passes
    // only check it.
    if (stopRequested_ && !stopBy) {
      log::WriteLogLine("marevod: stopping");
      if (host_) host_->TakeDown();
      stopBy = Clock::now() + settings_.stopGrace;
    }
    if (stopBy) {
      // Probes still running do not hold the stop back; only the host does.
      if (!(host_ && host_->Busy())) return 0;
      if (Clock::now() >= *stopBy) {
        log::WriteLogLine("marevod: the tunnel did not go down in time; leaving anyway");
        return 0;
      }
    }
    if (busy || server_->PeerCount() > 0) idleSince = Clock::now();
    if (!stopBy && settings_.idleExit.count() > 0 && Clock::now() - idleSince >= settings_.idleExit) return 0;

    // Sleep until something happens or a deadline of ours comes.
    std::optional<Clock::time_point> next = host_ ? host_->Deadline() : std::nullopt;
    auto sooner = [&next](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    // While stopping the loop wakes at least every 100 ms, so a host that went idle without an
    // event is noticed.
    if (stopBy) sooner(std::min(*stopBy, Clock::now() + milliseconds(100)));
    if (settings_.idleExit.count() > 0) sooner(idleSince + settings_.idleExit);
    milliseconds timeout(-1);
    // One millisecond is added because the cast rounds down: with 2.4 ms left the wait is 3 ms,
    // not 2, so the loop does not wake just short of the deadline and spin. With nothing due the
    // timeout stays -1.
    if (next) timeout = std::max(milliseconds(0), duration_cast<milliseconds>(*next - Clock::now()) + milliseconds(1));

    auto event = server_->Wait(timeout);
    using Kind = platform::ControlServer::Event::Kind;
    switch (event.kind) {
      case Kind::kAccepted:
        // Without a group only uid 0 gets in; with one, PeerMayControl decides.
        if (!settings_.group ? event.credentials.uid != 0
                             : !platform::PeerMayControl(event.credentials, *settings_.group)) {
          // Told why, then let go.
          Send(event.peer, control::Refused{"", control::RefusalReason::kNotAllowed});
          server_->Close(event.peer);
          break;
        }
        allowed_.insert(event.peer);
        if (host_) host_->AddPeer(event.peer, event.credentials.uid);
        break;
      case Kind::kLine:
        OnLine(event.peer, event.line);
        break;
      case Kind::kClosed:
        allowed_.erase(event.peer);
        if (probes_) probes_->Cancel(event.peer);
        if (host_) host_->RemovePeer(event.peer);
        break;
      case Kind::kWoken:
      case Kind::kTimeout:
        break;
    }
  }
}

}  // namespace mv::service
