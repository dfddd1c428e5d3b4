#include "service/tunnel_host.h"

#include <cstdio>

#include "app/log.h"
#include "service/reconnect.h"
#include "servers/server_record.h"
#include "tunnel/routes.h"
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
  void OnReconnecting(bool) override {
    Post([](TunnelHost& h) { h.OnEngineReconnecting(); });
  }
  void OnPushed(const tunnel::PushedOptions& options) override {
    Post([options](TunnelHost& h) { h.OnPushed(options); });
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

bool Wanted(control::Phase p) {
  return p == control::Phase::kConnecting || p == control::Phase::kConnected || p == control::Phase::kReconnecting ||
         p == control::Phase::kHeld;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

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

bool TunnelHost::OpenVpn() const {
  return request_.type == tunnel::kTypeOpenVpnUdp || request_.type == tunnel::kTypeOpenVpnTcp;
}

std::string TunnelHost::TunnelDevice() const { return OpenVpn() ? settings_.device : std::string("ppp*"); }

std::optional<platform::DefaultRouteEntry> TunnelHost::CurrentUplink() const {
  if (!settings_.machine) return std::nullopt;
  return PickUplink(settings_.machine->DefaultRoutes(), TunnelDevice(), uplink_ ? uplink_->interface : "");
}

GuardPlan TunnelHost::PlanFor(const control::Connect& r) const {
  GuardPlan plan;
  plan.type = r.type;
  plan.server = r.address;
  plan.port = r.port.empty() ? 0 : std::stoi(r.port);
  plan.ipsec = engine_->UseIpsec() != 0;
  plan.device = TunnelDevice();
  plan.uplink = uplink_ ? uplink_->interface : "";
  plan.lan = r.lan;
  if (r.lan && settings_.machine) {
    const auto lan = LanNetworks(settings_.machine->LinkAddresses(), plan.device);
    plan.lan4 = lan.v4;
    plan.lan6 = lan.v6;
  }
  // Split routing sends these around the tunnel: they may leave directly.
  std::string table;
  if (r.route == 1) table = "addroute.tem";
  if (r.route == 2) table = tunnel::RegionTableFile(servers::RegionName(r.region));
  if (!table.empty() && settings_.machine) plan.direct = settings_.machine->TableNetworks(table);
  return plan;
}

void TunnelHost::Trace(const char* step) const {
  if (settings_.trace) settings_.trace(step);
}

void TunnelHost::SaveRecord() {
  if (settings_.saveRecord) settings_.saveRecord(record_);
}

bool TunnelHost::ApplyGuard() {
  if (!settings_.machine) return false;
  const auto result = settings_.machine->Filter(GuardScript(plan_));
  if (!result.ok) log::WriteLogLine("marevod: the leak protection's table was refused: " + FirstLine(result.error));
  return result.ok;
}

void TunnelHost::LowerGuard() {
  if (!settings_.machine) return;
  if (!dnsLinkSet_.empty()) {
    (void)settings_.machine->RevertLinkDns(dnsLinkSet_);
    dnsLinkSet_.clear();
  }
  if (guardUp_ || heldGuardEnd_) {
    const auto result = settings_.machine->Filter(GuardRemovalScript());
    if (!result.ok) log::WriteLogLine("marevod: the leak protection's table could not be removed: " + FirstLine(result.error));
  }
  guardUp_ = false;
  heldGuardEnd_.reset();
}

void TunnelHost::Connect(PeerId peerId, const control::Connect& r) {
  Trace("request received");
  Peer& peer = peers_.at(peerId);
  if (phase_ != control::Phase::kIdle || tapPeer_) return Refuse(peerId, "connect", control::RefusalReason::kBusy);
  // Checked again here, whatever the peer's parser let through: these go
  // into files and command lines run as root.
  const bool typeKnown = r.type == tunnel::kTypePptp || r.type == tunnel::kTypeL2tp ||
                         r.type == tunnel::kTypeOpenVpnUdp || r.type == tunnel::kTypeOpenVpnTcp;
  const bool openVpn = r.type == tunnel::kTypeOpenVpnUdp || r.type == tunnel::kTypeOpenVpnTcp;
  if (!typeKnown || r.route < 0 || r.route > 2 || r.region < 0 || r.region > 7 ||
      !tunnel::CheckServerValues(r.type, r.address, r.port) || (!openVpn && !r.port.empty()) || r.user.empty() ||
      r.interval < 1 || r.interval > control::kMaxInterval)
    return Refuse(peerId, "connect", control::RefusalReason::kBadValue);

  peer.attached = true;
  peer.detached = false;
  owner_ = peer.uid;
  request_ = r;
  request_.user.clear();
  secret::Wipe(request_.password);
  credentials_ = tunnel::Credentials(r.user, r.password);
  framedIp_.clear();
  since_ = settings_.wallSeconds ? settings_.wallSeconds() : 0;
  userAsked_ = everUp_ = restart_ = episodeOpen_ = false;
  failures_ = 0;
  retryAt_.reset();
  upSince_.reset();
  graceEnd_.reset();
  uplink_.reset();
  uplink_ = CurrentUplink();
  // Leak protection is the default for OpenVPN. Dial-up hands its link to
  // pppd, which names it only once it is up and may share its name pattern
  // with the machine's own PPPoE uplink; there it is asked for.
  guardWanted_ = settings_.machine && r.guard.value_or(openVpn);
  if (heldGuardEnd_ && !guardWanted_) LowerGuard();  // the run before's table goes: this tunnel wants none
  const bool held = heldGuardEnd_.has_value();

  // Written before anything is changed, so a run that is killed on the way
  // is taken back at the next start.
  record_ = TunnelRecord{};
  record_->owner = peer.uid;
  record_->type = r.type;
  record_->route = r.route;
  record_->routesBefore = r.route == 1;
  record_->device = openVpn ? settings_.device : "";
  record_->guard = guardWanted_ || heldGuardEnd_.has_value();
  record_->hold = true;
  // OpenVPN adds a host route to its server; one that is there already is
  // not the tunnel's to take.
  if (openVpn && settings_.machine && !settings_.machine->HasHostRoute(r.address)) record_->serverRoute = r.address;
  SaveRecord();
  Trace("record saved");

  if (guardWanted_) {
    plan_ = PlanFor(r);
    // Replaces a held table in the same transaction: no moment without one.
    if (!ApplyGuard()) {
      record_->guard = held;
      SaveRecord();
      Ended(control::ConnectFailed{control::Text{"msg_guard_failed", "", 0}});
      return;
    }
    guardUp_ = true;
    heldGuardEnd_.reset();
    Trace("leak protection up");
  }
  phase_ = control::Phase::kConnecting;
  StateToAudience();
  StartEngine();
}

void TunnelHost::StartEngine() {
  tunnel::ConnectRequest request;
  request.connectionType = request_.type;
  request.routeMode = request_.route;
  request.serverAddress = request_.address;
  request.serverPort = request_.port;
  request.regionCode = request_.region;
  request.serverRegion = std::string(servers::RegionName(request_.region));
  request.credentials = credentials_;
  retryAt_.reset();
  engineRunning_ = true;
  engine_->StartConnect(request);
}

void TunnelHost::Disconnect(PeerId peerId) {
  const Peer& peer = peers_.at(peerId);
  if (phase_ == control::Phase::kIdle) return sink_.Send(peerId, StateFor(peer.uid));
  if (peer.uid != *owner_ && peer.uid != 0) return Refuse(peerId, "disconnect", control::RefusalReason::kNotAllowed);
  GoDown();
}

void TunnelHost::GoDown() {
  userAsked_ = true;
  restart_ = false;
  if (record_ && record_->hold) {
    // A crash from now on takes everything back at once.
    record_->hold = false;
    SaveRecord();
  }
  if (phase_ == control::Phase::kDisconnecting) return;
  // Nothing of the engine's runs between two tries, or while held.
  if (!engineRunning_) return Ended(control::Disconnected{control::DownReason::kUser});
  StartStop();
}

void TunnelHost::StartStop() {
  // Up or still coming up: a stop ends either.
  phase_ = control::Phase::kDisconnecting;
  graceEnd_.reset();
  retryAt_.reset();
  StateToAudience();
  engine_->StartDisconnect(request_.type);
}

void TunnelHost::TakeDown() {
  if (Wanted(phase_)) GoDown();
  // A table held for a run before this one goes with the service.
  if (phase_ == control::Phase::kIdle && heldGuardEnd_) {
    LowerGuard();
    Tick();
  }
}

void TunnelHost::Restart() {
  if (!engineRunning_) return StartEngine();
  restart_ = true;
  engine_->StartDisconnect(request_.type);
}

void TunnelHost::BeginEpisode(bool automatic) {
  if (!episodeOpen_) {
    episodeOpen_ = true;
    ToAudience(control::Reconnecting{automatic});
  }
  StateToAudience();
}

void TunnelHost::ScheduleRetry() {
  retryAt_ = settings_.now() + RetryDelay(std::chrono::seconds(request_.interval), failures_);
}

void TunnelHost::CleanAfterEngine() {
  if (!settings_.machine || !OpenVpn()) return;
  (void)settings_.machine->ResetLink(settings_.device);
  if (record_ && !record_->serverRoute.empty() && settings_.machine->HasHostRoute(record_->serverRoute))
    (void)settings_.machine->DeleteHostRoute(record_->serverRoute);
}

void TunnelHost::Dropped() {
  CleanAfterEngine();
  if (request_.reconnect) {
    // A tunnel that stayed up a while starts the waits anew.
    if (upSince_ && settings_.now() - *upSince_ >= kStableUp) failures_ = 0;
    upSince_.reset();
    phase_ = control::Phase::kReconnecting;
    log::WriteLogLine("marevod: the tunnel dropped; trying again");
    BeginEpisode(true);
    ScheduleRetry();
    return;
  }
  if (guardUp_) {
    // Not tried again, but wanted until its owner says otherwise: nothing
    // leaks meanwhile.
    phase_ = control::Phase::kHeld;
    BeginEpisode(false);
    return;
  }
  Ended(control::Disconnected{control::DownReason::kDropped});
}

void TunnelHost::OnNetworkChanged() {
  // The local network the table lets out follows the links' addresses.
  if (guardUp_ && plan_.lan && Wanted(phase_)) {
    const auto lan = LanNetworks(settings_.machine->LinkAddresses(), plan_.device);
    if (lan.v4 != plan_.lan4 || lan.v6 != plan_.lan6) {
      GuardPlan next = plan_;
      next.lan4 = lan.v4;
      next.lan6 = lan.v6;
      std::swap(plan_, next);
      if (!ApplyGuard()) plan_ = next;
    }
  }
  if (!request_.reconnect || (phase_ != control::Phase::kConnected && phase_ != control::Phase::kReconnecting)) return;
  const auto now = CurrentUplink();
  const auto before = uplink_;
  uplink_ = now;
  if (!now) {
    if (!before || phase_ != control::Phase::kConnected) return;
    // Nothing leaves the machine any more: the tunnel carries nothing, and
    // the window must not say otherwise. The next try waits for a link.
    log::WriteLogLine("marevod: the default route is gone; the tunnel waits for the network");
    phase_ = control::Phase::kReconnecting;
    BeginEpisode(true);
    engine_->StartDisconnect(request_.type);
    return;
  }
  if (!UplinkMoved(before, now)) return;
  log::WriteLogLine("marevod: the default route moved to " + now->interface + "; the tunnel follows it");
  if (guardUp_ && plan_.uplink != now->interface) {
    plan_.uplink = now->interface;
    (void)ApplyGuard();
  }
  failures_ = 0;
  if (phase_ == control::Phase::kConnected) {
    phase_ = control::Phase::kReconnecting;
    BeginEpisode(true);
  }
  Restart();
}

void TunnelHost::OnResumed() {
  if (!request_.reconnect || (phase_ != control::Phase::kConnected && phase_ != control::Phase::kReconnecting)) return;
  log::WriteLogLine("marevod: the machine woke up; the tunnel is started again");
  uplink_ = CurrentUplink();
  failures_ = 0;
  if (phase_ == control::Phase::kConnected) {
    phase_ = control::Phase::kReconnecting;
    BeginEpisode(true);
  }
  Restart();
}

void TunnelHost::HoldGuard(const TunnelRecord& record) {
  heldGuardEnd_ = settings_.now() + settings_.grace;
  record_ = TunnelRecord{};
  record_->owner = record.owner;
  record_->type = record.type;
  record_->guard = true;
  SaveRecord();
  log::WriteLogLine("marevod: the leak protection of the run before stays for the grace period");
}

void TunnelHost::Tick() {
  const auto now = settings_.now();
  if (graceEnd_ && now >= *graceEnd_) {
    graceEnd_.reset();
    if (Wanted(phase_)) {
      log::WriteLogLine("marevod: nobody came back for the tunnel; it is taken down");
      GoDown();
    }
  }
  if (phase_ == control::Phase::kReconnecting && !engineRunning_ && retryAt_ && now >= *retryAt_) {
    // Without a way out, a try would only fail: it waits for the network
    // (which starts it at once when it comes).
    if (!settings_.machine || CurrentUplink()) {
      StartEngine();
    } else {
      ScheduleRetry();
    }
  }
  if (heldGuardEnd_ && now >= *heldGuardEnd_ && phase_ == control::Phase::kIdle) {
    log::WriteLogLine("marevod: nobody came back; the leak protection of the run before is removed");
    LowerGuard();
  }
  if (record_ && record_->openVpnPid == 0 && phase_ != control::Phase::kIdle && settings_.openVpnProcess) {
    if (const auto process = settings_.openVpnProcess()) {
      record_->openVpnPid = process->first;
      record_->openVpnStart = process->second;
      SaveRecord();
    }
  }
  // The record goes once the engine has taken everything back (the routes
  // of mode 1 are deleted by a worker after the end is reported).
  if (record_ && phase_ == control::Phase::kIdle && !heldGuardEnd_ && settings_.engineIdle()) {
    record_.reset();
    SaveRecord();
  }
}

std::optional<Clock::time_point> TunnelHost::Deadline() const {
  std::optional<Clock::time_point> next = graceEnd_;
  auto sooner = [&next](const std::optional<Clock::time_point>& t) {
    if (t && (!next || *t < *next)) next = t;
  };
  if (phase_ == control::Phase::kReconnecting && !engineRunning_) sooner(retryAt_);
  sooner(heldGuardEnd_);
  // While the record still waits for the process or the engine's end.
  const bool recordWaits = record_ && ((record_->openVpnPid == 0 && phase_ != control::Phase::kIdle) ||
                                       (phase_ == control::Phase::kIdle && !heldGuardEnd_));
  if (recordWaits) sooner(settings_.now() + std::chrono::milliseconds(100));
  return next;
}

bool TunnelHost::Busy() const {
  return phase_ != control::Phase::kIdle || tapPeer_.has_value() || record_.has_value() ||
         heldGuardEnd_.has_value() || !settings_.engineIdle();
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
  // While the tunnel comes back the window shows that, not each try's steps.
  if (phase_ == control::Phase::kReconnecting || phase_ == control::Phase::kHeld) return;
  ToAudience(status);
}

void TunnelHost::OnNotice(const tunnel::TunnelText& text) {
  const control::Notice notice{ToText(text)};
  if (tapPeer_) return sink_.Send(*tapPeer_, notice);
  // A try that fails again says nothing new; its log lines still go.
  if (phase_ == control::Phase::kReconnecting) return;
  ToAudience(notice);
}

void TunnelHost::OnLogLine(const std::string& line) { ToAudience(control::LogLine{line}); }

void TunnelHost::OnPushed(const tunnel::PushedOptions& options) {
  if (!guardUp_ || !Wanted(phase_)) return;
  // Name queries follow the tunnel: the table sends those that would leave
  // outside it to the tunnel's resolver, and the system resolver (where it
  // runs) is given the tunnel's link for every name.
  if (plan_.dns4 != options.dns4 || plan_.dns6 != options.dns6) {
    GuardPlan next = plan_;
    next.dns4 = options.dns4;
    next.dns6 = options.dns6;
    std::swap(plan_, next);
    if (!ApplyGuard()) plan_ = next;  // the table before stays; DNS outside the tunnel stays refused
  }
  std::vector<std::string> servers = options.dns4;
  servers.insert(servers.end(), options.dns6.begin(), options.dns6.end());
  if (servers.empty() || !settings_.machine->ResolverAvailable()) return;
  const std::string link = TunnelDevice();
  if (link.back() == '*') return;
  if (record_ && record_->dnsLink != link) {
    record_->dnsLink = link;
    SaveRecord();
  }
  if (settings_.machine->SetLinkDns(link, servers)) {
    dnsLinkSet_ = link;
  } else {
    log::WriteLogLine("marevod: the resolver did not take the tunnel's servers");
  }
}

void TunnelHost::OnConnected(const std::string& framedIp) {
  framedIp_ = framedIp;
  // A stop asked for while it came up goes on.
  if (phase_ == control::Phase::kConnecting || phase_ == control::Phase::kReconnecting) {
    phase_ = control::Phase::kConnected;
    since_ = settings_.wallSeconds ? settings_.wallSeconds() : since_;
    upSince_ = settings_.now();
    episodeOpen_ = false;
    failures_ = 0;
  }
  everUp_ = true;
  Trace("connected");
  ToAudience(control::Connected{framedIp});
  StateToAudience();
}

void TunnelHost::OnEngineReconnecting() {
  // OpenVPN starts its connection again by itself.
  if (phase_ != control::Phase::kConnected) return;
  phase_ = control::Phase::kReconnecting;
  BeginEpisode(true);
}

void TunnelHost::OnConnectFailed(const tunnel::TunnelText& text) {
  engineRunning_ = false;
  if (phase_ == control::Phase::kDisconnecting || (phase_ == control::Phase::kConnecting && !everUp_)) {
    // Asked to go down, or a first connect that did not come up.
    if (everUp_) return Ended(control::Disconnected{control::DownReason::kUser});
    return Ended(control::ConnectFailed{ToText(text)});
  }
  if (restart_) {
    restart_ = false;
    CleanAfterEngine();
    return StartEngine();
  }
  if (phase_ == control::Phase::kReconnecting) {
    ++failures_;
    CleanAfterEngine();
    return ScheduleRetry();
  }
  Dropped();
}

void TunnelHost::OnDisconnected() {
  engineRunning_ = false;
  if (phase_ == control::Phase::kDisconnecting) return Ended(control::Disconnected{control::DownReason::kUser});
  if (restart_) {
    restart_ = false;
    CleanAfterEngine();
    return StartEngine();
  }
  if (phase_ == control::Phase::kConnected || phase_ == control::Phase::kReconnecting) return Dropped();
  Ended(control::Disconnected{userAsked_ ? control::DownReason::kUser : control::DownReason::kDropped});
}

void TunnelHost::Ended(const control::Event& outcome) {
  ToAudience(outcome);
  if (record_ && record_->hold) {
    record_->hold = false;
    SaveRecord();
  }
  CleanAfterEngine();
  LowerGuard();
  secret::Wipe(credentials_.userName);
  secret::Wipe(credentials_.password);
  phase_ = control::Phase::kIdle;
  framedIp_.clear();
  graceEnd_.reset();
  retryAt_.reset();
  userAsked_ = restart_ = episodeOpen_ = engineRunning_ = false;
  guardWanted_ = false;
  plan_ = GuardPlan{};
  const auto was = owner_;
  owner_.reset();
  StateToAudience(was);
  Tick();
}

}  // namespace mv::service
