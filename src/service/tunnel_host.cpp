#include "service/tunnel_host.h"

#include <cstdio>

#include "app/log.h"
#include "servers/server_record.h"
#include "tunnel/server_values.h"
#include "tunnel/tunnel_types.h"

namespace mv::service {

void Inbox::Post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  if (wake_) wake_();
}

void Inbox::Run() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

// The engine's reports, carried to the service's thread. Once the host is
// gone, reports still under way are dropped.
class TunnelHost::Window final : public tunnel::TunnelWindow {
 public:
  Window(TunnelHost* host, Inbox& inbox) : host_(host), inbox_(inbox) {}

  void Detach() {
    std::lock_guard lock(mutex_);
    host_ = nullptr;
  }

  template <typename F>
  void Post(F work) {
    inbox_.Post([self = this, work = std::move(work), alive = alive_] {
      if (!*alive) return;
      std::lock_guard lock(self->mutex_);
      if (self->host_) work(*self->host_);
    });
  }

  void ReportStatus(const tunnel::TunnelText& text) override {
    Post([text](TunnelHost& h) { h.OnStatus(text); });
  }
  void OnConnected(const std::string& framedIp) override {
    Post([framedIp](TunnelHost& h) { h.OnConnected(framedIp); });
  }
  void OnConnectFailed(const tunnel::TunnelText& message) override {
    Post([message](TunnelHost& h) { h.OnConnectFailed(message); });
  }
  void OnDisconnected() override {
    Post([](TunnelHost& h) { h.OnDisconnected(); });
  }
  void ShowNotice(const tunnel::TunnelText& text) {
    Post([text](TunnelHost& h) { h.OnNotice(text); });
  }
  void LogLine(std::string line) {
    Post([line = std::move(line)](TunnelHost& h) { h.OnLogLine(line); });
  }

  // Set false when the window object goes: the inbox may outlive it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 private:
  TunnelHost* host_;
  Inbox& inbox_;
  std::mutex mutex_;
};

namespace {

control::Text ToText(const tunnel::TunnelText& t) { return {t.key, t.arg, t.code}; }

std::string_view VerbName(const control::Request& r) { return control::VerbOf(r); }

}  // namespace

TunnelHost::TunnelHost(std::shared_ptr<tunnel::TunnelEngine> engine, Inbox& inbox, EventSink& sink,
                       HostSettings settings)
    : engine_(std::move(engine)), inbox_(inbox), sink_(sink), settings_(std::move(settings)) {
  window_ = std::make_shared<Window>(this, inbox_);
  engine_->SetWindow(window_);
  std::weak_ptr<Window> weak = window_;
  engine_->SetMessageBox([weak](const tunnel::TunnelText& text) {
    if (auto w = weak.lock()) w->ShowNotice(text);
  });
}

TunnelHost::~TunnelHost() {
  engine_->SetWindow(nullptr);
  engine_->SetMessageBox({});
  *window_->alive_ = false;
  window_->Detach();
}

void TunnelHost::PostLogLine(std::string line) { window_->LogLine(std::move(line)); }

void TunnelHost::AddPeer(PeerId peer, uid_t uid) { peers_[peer] = Peer{uid}; }

bool TunnelHost::OwnerHasAttachedPeer() const {
  for (const auto& [id, p] : peers_)
    if (owner_ && p.uid == *owner_ && p.attached) return true;
  return false;
}

void TunnelHost::RemovePeer(PeerId peer) {
  const auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  const Peer gone = it->second;
  peers_.erase(it);
  if (tapPeer_ == peer) tapPeer_.reset();
  if (phase_ == control::Phase::kIdle || !owner_ || gone.uid != *owner_ || !gone.attached || gone.detached) return;
  if (OwnerHasAttachedPeer() || graceEnd_) return;
  graceEnd_ = settings_.now() + settings_.grace;
  log::WriteLogLine("marevod: the tunnel's window of user " + std::to_string(gone.uid) +
                    " went without leaving; the tunnel is kept for the grace period");
}

void TunnelHost::Refuse(PeerId peer, std::string_view verb, control::RefusalReason reason) {
  sink_.Send(peer, control::Refused{std::string(verb), reason});
}

control::State TunnelHost::StateFor(uid_t uid) const {
  control::State s;
  s.phase = phase_;
  s.ipsec = engine_->UseIpsec() != 0;
  if (!owner_) {
    s.owner = control::Owner::kNone;
    return s;
  }
  // Another user's tunnel is there, and that is all this peer learns.
  if (*owner_ != uid && uid != 0) {
    s.owner = control::Owner::kOther;
    return s;
  }
  s.owner = *owner_ == uid ? control::Owner::kYou : control::Owner::kOther;
  s.type = request_.type;
  s.route = request_.route;
  s.address = request_.address;
  s.port = request_.port;
  s.region = request_.region;
  s.framedIp = framedIp_;
  s.since = since_;
  // Counted on the OpenVPN device; a dial-up link's device is the dialer's own.
  const bool openVpn = request_.type == tunnel::kTypeOpenVpnUdp || request_.type == tunnel::kTypeOpenVpnTcp;
  if (phase_ == control::Phase::kConnected && openVpn && settings_.traffic && !settings_.device.empty()) {
    if (const auto counts = settings_.traffic(settings_.device)) {
      s.bytesIn = counts->first;
      s.bytesOut = counts->second;
    }
  }
  return s;
}

void TunnelHost::ToAudience(const control::Event& event) {
  if (!owner_) return;
  for (const auto& [id, p] : peers_) {
    if (p.attached && (p.uid == *owner_ || p.uid == 0)) sink_.Send(id, event);
  }
}

void TunnelHost::StateToAudience(std::optional<uid_t> audience) {
  if (!audience) audience = owner_;
  if (!audience) return;
  for (const auto& [id, p] : peers_) {
    if (p.attached && (p.uid == *audience || p.uid == 0)) sink_.Send(id, StateFor(p.uid));
  }
}

void TunnelHost::Handle(PeerId peerId, const control::Request& request) {
  const auto it = peers_.find(peerId);
  if (it == peers_.end()) return;
  Peer& peer = it->second;
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, control::Hello>) {
          if (r.version != control::kProtocolVersion) return Refuse(peerId, "hello", control::RefusalReason::kVersion);
          peer.attached = true;
          peer.detached = false;
          // The same user is back within the grace: the tunnel stays.
          if (owner_ && peer.uid == *owner_) graceEnd_.reset();
          sink_.Send(peerId, StateFor(peer.uid));
        } else if constexpr (std::is_same_v<T, control::Connect>) {
          Connect(peerId, r);
        } else if constexpr (std::is_same_v<T, control::Disconnect>) {
          Disconnect(peerId);
        } else if constexpr (std::is_same_v<T, control::Detach>) {
          peer.detached = true;
        } else if constexpr (std::is_same_v<T, control::RemoveTap>) {
          if (phase_ != control::Phase::kIdle || tapPeer_) return Refuse(peerId, "remove-tap", control::RefusalReason::kBusy);
          tapPeer_ = peerId;
          engine_->StartTapRemoval();
        } else if constexpr (std::is_same_v<T, control::SetIpsec>) {
          if (!engine_->SetUseIpsec(r.use ? 1 : 0)) return Refuse(peerId, "set-ipsec", control::RefusalReason::kFailed);
          sink_.Send(peerId, StateFor(peer.uid));
        } else if constexpr (std::is_same_v<T, control::FlushDns>) {
          sink_.Send(peerId, control::DnsFlushed{engine_->StartDnsFlush()});
        } else {
          // Probes are not the tunnel's.
          Refuse(peerId, VerbName(request), control::RefusalReason::kFailed);
        }
      },
      request);
}

void TunnelHost::Connect(PeerId peerId, const control::Connect& r) {
  Peer& peer = peers_.at(peerId);
  if (phase_ != control::Phase::kIdle || tapPeer_) return Refuse(peerId, "connect", control::RefusalReason::kBusy);
  // Checked again here, whatever the peer's parser let through: these go
  // into files and command lines run as root.
  const bool typeKnown = r.type == tunnel::kTypePptp || r.type == tunnel::kTypeL2tp ||
                         r.type == tunnel::kTypeOpenVpnUdp || r.type == tunnel::kTypeOpenVpnTcp;
  const bool openVpn = r.type == tunnel::kTypeOpenVpnUdp || r.type == tunnel::kTypeOpenVpnTcp;
  if (!typeKnown || r.route < 0 || r.route > 2 || r.region < 0 || r.region > 7 ||
      !tunnel::CheckServerValues(r.type, r.address, r.port) || (!openVpn && !r.port.empty()) || r.user.empty())
    return Refuse(peerId, "connect", control::RefusalReason::kBadValue);

  peer.attached = true;
  peer.detached = false;
  owner_ = peer.uid;
  request_ = r;
  request_.user.clear();
  request_.password.clear();
  framedIp_.clear();
  phase_ = control::Phase::kConnecting;
  since_ = settings_.wallSeconds ? settings_.wallSeconds() : 0;
  userAsked_ = false;
  graceEnd_.reset();
  // Written before anything is changed, so a run that is killed on the way
  // is taken back at the next start.
  record_ = TunnelRecord{peer.uid, r.type, r.route, 0, 0, r.route == 1, openVpn ? settings_.device : ""};
  if (settings_.saveRecord) settings_.saveRecord(record_);

  tunnel::ConnectRequest request;
  request.connectionType = r.type;
  request.routeMode = r.route;
  request.serverAddress = r.address;
  request.serverPort = r.port;
  request.regionCode = r.region;
  request.serverRegion = std::string(servers::RegionName(r.region));
  request.credentials = tunnel::Credentials(r.user, r.password);
  StateToAudience();
  engine_->StartConnect(request);
}

void TunnelHost::Disconnect(PeerId peerId) {
  const Peer& peer = peers_.at(peerId);
  if (phase_ == control::Phase::kIdle) return sink_.Send(peerId, StateFor(peer.uid));
  if (peer.uid != *owner_ && peer.uid != 0) return Refuse(peerId, "disconnect", control::RefusalReason::kNotAllowed);
  userAsked_ = true;
  if (phase_ == control::Phase::kDisconnecting) return;
  StartStop();
}

void TunnelHost::StartStop() {
  // Up or still coming up: a stop ends either.
  phase_ = control::Phase::kDisconnecting;
  graceEnd_.reset();
  StateToAudience();
  engine_->StartDisconnect(request_.type);
}

void TunnelHost::TakeDown() {
  if (phase_ == control::Phase::kConnecting || phase_ == control::Phase::kConnected) {
    userAsked_ = true;
    StartStop();
  }
}

void TunnelHost::Tick() {
  if (graceEnd_ && settings_.now() >= *graceEnd_) {
    graceEnd_.reset();
    if (phase_ == control::Phase::kConnecting || phase_ == control::Phase::kConnected) {
      log::WriteLogLine("marevod: nobody came back for the tunnel; it is taken down");
      StartStop();
    }
  }
  if (record_ && record_->openVpnPid == 0 && phase_ != control::Phase::kIdle && settings_.openVpnProcess) {
    if (const auto process = settings_.openVpnProcess()) {
      record_->openVpnPid = process->first;
      record_->openVpnStart = process->second;
      if (settings_.saveRecord) settings_.saveRecord(record_);
    }
  }
  // The record goes once the engine has taken everything back (the routes
  // of mode 1 are deleted by a worker after the end is reported).
  if (record_ && phase_ == control::Phase::kIdle && settings_.engineIdle()) {
    record_.reset();
    if (settings_.saveRecord) settings_.saveRecord(std::nullopt);
  }
}

std::optional<Clock::time_point> TunnelHost::Deadline() const {
  std::optional<Clock::time_point> next = graceEnd_;
  // While the record still waits for the process or the engine's end.
  const bool recordWaits = record_ && ((record_->openVpnPid == 0 && phase_ != control::Phase::kIdle) ||
                                       phase_ == control::Phase::kIdle);
  if (recordWaits) {
    const auto soon = settings_.now() + std::chrono::milliseconds(100);
    if (!next || soon < *next) next = soon;
  }
  return next;
}

bool TunnelHost::Busy() const {
  return phase_ != control::Phase::kIdle || tapPeer_.has_value() || record_.has_value() || !settings_.engineIdle();
}

// ------------------------------------------------------------------ reports

void TunnelHost::OnStatus(const tunnel::TunnelText& text) {
  const control::Status status{ToText(text)};
  if (tapPeer_) {
    const PeerId peer = *tapPeer_;
    sink_.Send(peer, status);
    std::optional<control::TapRemoval> result;
    if (text.key == "str_tap_uninstall") result = control::TapRemoval::kNothingInstalled;
    if (text.key == "str_tap_uninstallok") result = control::TapRemoval::kRemoved;
    if (text.key == "str_tap_uninstallfailed") result = control::TapRemoval::kFailed;
    if (result) {
      sink_.Send(peer, control::TapRemoved{*result});
      tapPeer_.reset();
    }
    return;
  }
  ToAudience(status);
}

void TunnelHost::OnNotice(const tunnel::TunnelText& text) {
  const control::Notice notice{ToText(text)};
  if (tapPeer_) return sink_.Send(*tapPeer_, notice);
  ToAudience(notice);
}

void TunnelHost::OnLogLine(const std::string& line) { ToAudience(control::LogLine{line}); }

void TunnelHost::OnConnected(const std::string& framedIp) {
  framedIp_ = framedIp;
  // A stop asked for while it came up goes on.
  if (phase_ == control::Phase::kConnecting) {
    phase_ = control::Phase::kConnected;
    since_ = settings_.wallSeconds ? settings_.wallSeconds() : since_;
  }
  ToAudience(control::Connected{framedIp});
  StateToAudience();
}

void TunnelHost::OnConnectFailed(const tunnel::TunnelText& text) {
  ToAudience(control::ConnectFailed{ToText(text)});
  Ended();
}

void TunnelHost::OnDisconnected() {
  ToAudience(control::Disconnected{userAsked_ ? control::DownReason::kUser : control::DownReason::kDropped});
  Ended();
}

void TunnelHost::Ended() {
  phase_ = control::Phase::kIdle;
  framedIp_.clear();
  graceEnd_.reset();
  userAsked_ = false;
  const auto was = owner_;
  owner_.reset();
  StateToAudience(was);
  Tick();
}

}  // namespace mv::service
