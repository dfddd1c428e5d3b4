/*
 * Client side of the control protocol: it turns the window's tunnel calls into requests on a
 * socket connection to the service, and the service's events back into window and message-box
 * calls. Ensure opens a connection when one is needed, and counts it usable only once the service
 * has answered Hello with a State. Requests that need an answer then wait on changed_ for counters
 * or fields that OnEvent, running on the connection's reader, updates under mutex_. expect_
 * records which outcome the window still awaits, and wanted_ the tunnel that was asked for.
 * OnClosed uses both either to report a lost service or, for a tunnel that had come up, to start
 * RejoinLoop on its own thread.
 */
#include "control/remote_engine.h"

#include <cerrno>
#include <chrono>

#include "app/log.h"

namespace mv::control {
namespace {

// A local service answers at once; this only bounds a stuck one.
constexpr auto kAnswerTime = std::chrono::seconds(3);

tunnel::TunnelText FromText(const Text& t) { return {t.key, t.arg, t.code}; }

}  // namespace

RemoteEngine::RemoteEngine(std::string socketPath, RejoinTimes rejoin) : path_(std::move(socketPath)), rejoin_(rejoin) {}

// closing_ is set first so that the OnClosed fired by the Drop below never starts a new search
// while the engine is going away.
RemoteEngine::~RemoteEngine() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  StopRejoin();
  Drop();
}

// Ends a running search and waits for its thread. stopRejoin_ wakes RejoinLoop's wait on changed_,
// and both flags are cleared afterwards so a later drop can start a new search.
void RemoteEngine::StopRejoin() {
  // The thread object is the search's own lock's: a connection's reader
  // may be about to start a search as this ends one.
  std::lock_guard threadLock(rejoinMutex_);
  {
    std::lock_guard lock(mutex_);
    stopRejoin_ = true;
  }
  changed_.notify_all();
  if (rejoinThread_.joinable()) rejoinThread_.join();
  std::lock_guard lock(mutex_);
  stopRejoin_ = false;
  rejoining_ = false;
}

// Sends wanted_ as a Connect request; the caller holds mutex_. Returns false when there is no
// connection, nothing is wanted, or Send fails.
bool RemoteEngine::SendWanted() {
  // Under the lock: the connection and the wanted tunnel.
  if (!connection_ || !wanted_) return false;
  const auto& r = *wanted_;
  Connect request;
  request.type = r.connectionType;
  request.route = r.routeMode;
  request.address = r.serverAddress;
  request.port = r.serverPort;
  request.region = r.regionCode;
  request.user = r.credentials.userName;
  request.password = r.credentials.password;
  request.reconnect = r.reconnect;
  request.interval = r.reconnectInterval;
  request.guard = r.guard;
  request.lan = r.allowLan;
  const bool sent = connection_->Send(request);
  // Only the request's copy of the password is wiped; wanted_ keeps its own string for later
  // rejoins.
  secret::Wipe(request.password);
  return sent;
}

// Runs on rejoinThread_. Every rejoin_.every it tries to reach the service again, until
// giveUpAfter has passed since the search began. The OnClosed calls of its failed attempts return
// early, because rejoining_ stays set until this loop clears it.
void RemoteEngine::RejoinLoop() {
  const auto giveUpAt = std::chrono::steady_clock::now() + rejoin_.giveUpAfter;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, rejoin_.every, [this] { return stopRejoin_; });
      // StopRejoin, or a disconnect that cleared wanted_, ends the search quietly, with no window
      // call.
      if (stopRejoin_ || !wanted_) {
        rejoining_ = false;
        return;
      }
    }
    if (Ensure(nullptr)) {
      std::shared_ptr<tunnel::TunnelWindow> window;
      std::optional<State> state;
      bool sent = false;
      {
        std::lock_guard lock(mutex_);
        window = window_;
        state = state_;
        // If the service still holds our tunnel, only expect_ is restored and nothing is sent.
        // Otherwise the wanted tunnel is asked for anew with expect_ kUp, so a drop of this new
        // connection can start another search.
        if (state && state->owner == Owner::kYou && state->phase != Phase::kIdle) {
          // Only the connection went: the tunnel is there still.
          expect_ = state->phase == Phase::kConnecting ? Expect::kConnect : Expect::kUp;
          sent = true;
        } else {
          expect_ = Expect::kUp;
          sent = SendWanted();
        }
        if (sent) rejoining_ = false;
      }
      if (sent) {
        if (window && state && state->owner == Owner::kYou && state->phase == Phase::kConnected)
          window->OnConnected(state->framedIp);
        return;
      }
    }
    // The deadline is checked only after an attempt, so one attempt is made even when giveUpAfter
    // is shorter than every.
    if (std::chrono::steady_clock::now() >= giveUpAt) break;
  }
  // Giving up forgets the wanted tunnel and tells the window it is down.
  std::shared_ptr<tunnel::TunnelWindow> window;
  {
    std::lock_guard lock(mutex_);
    rejoining_ = false;
    wanted_.reset();
    expect_ = Expect::kNone;
    window = window_;
  }
  log::WriteLogLine("marevo: the service did not come back; the tunnel is given up");
  if (window) window->OnDisconnected();
}

void RemoteEngine::SetWindow(std::shared_ptr<tunnel::TunnelWindow> window) {
  std::lock_guard lock(mutex_);
  window_ = std::move(window);
}

void RemoteEngine::SetMessageBox(std::function<void(const tunnel::TunnelText&)> show) {
  std::lock_guard lock(mutex_);
  box_ = std::move(show);
}

// Waits at most kAnswerTime for done, which is evaluated under the lock. Returns false on a
// timeout with done still false.
template <typename F>
bool RemoteEngine::WaitFor(std::unique_lock<std::mutex>& lock, F done) {
  return changed_.wait_for(lock, kAnswerTime, done);
}

// Clears lost_ together with the connection, so the next Ensure opens a fresh one.
void RemoteEngine::Drop() {
  std::unique_ptr<ServiceConnection> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(connection_);
    lost_ = false;
  }
  // Outside the lock: its reader may be waiting for it.
  old.reset();
}

// Returns true at once for a live connection. Otherwise it drops the old one, opens a new one and
// sends Hello, and succeeds only if a State answer arrives within kAnswerTime.
bool RemoteEngine::Ensure(Unreachable* why) {
  {
    std::lock_guard lock(mutex_);
    if (connection_ && !lost_) return true;
  }
  Drop();
  Unreachable reason = Unreachable::kNotRunning;
  // The counters are read before opening, so an answer that OnEvent handles before connection_ is
  // stored below is still seen as new.
  std::uint64_t refusalsBefore = 0, statesBefore = 0;
  {
    std::lock_guard lock(mutex_);
    refusalsBefore = refusals_;
    statesBefore = states_;
  }
  auto connection = ServiceConnection::Open(
      path_, [this](const Event& e) { OnEvent(e); }, [this] { OnClosed(nullptr); }, &reason);
  if (!connection) {
    if (why) *why = reason;
    return false;
  }
  if (!connection->Send(Hello{})) {
    if (why) *why = Unreachable::kNotRunning;
    return false;
  }
  std::unique_lock lock(mutex_);
  connection_ = std::move(connection);
  lost_ = false;
  // The service answers hello with its state, or turns a stranger away.
  const bool answered = WaitFor(lock, [&] { return states_ > statesBefore || refusals_ > refusalsBefore || lost_; });
  if (answered && states_ > statesBefore) return true;
  // Only a kNotAllowed refusal counts as not allowed; a timeout, a close or any other refusal
  // reads as not running.
  const bool refused = refusals_ > refusalsBefore && refusal_ && refusal_->reason == RefusalReason::kNotAllowed;
  if (why) *why = refused ? Unreachable::kNotAllowed : Unreachable::kNotRunning;
  // A connection that gave no State is kept but marked lost, so the next Ensure drops it and
  // starts over.
  lost_ = true;
  return false;
}

// The text's key is chosen by why, and it carries the socket path. It always goes to the message
// box, and to the window as a failed connect only when asConnectOutcome is set.
void RemoteEngine::TellUnreachable(Unreachable why, bool asConnectOutcome) {
  const tunnel::TunnelText text(why == Unreachable::kNotAllowed ? kServiceNotAllowedKey : kServiceNotRunningKey,
                                path_);
  std::shared_ptr<tunnel::TunnelWindow> window;
  std::function<void(const tunnel::TunnelText&)> box;
  {
    std::lock_guard lock(mutex_);
    window = window_;
    box = box_;
  }
  if (box) box(text);
  if (asConnectOutcome && window) window->OnConnectFailed(text);
}

// State changes happen under mutex_, and each window, box or log call is made after unlocking, so
// none of that code runs while mutex_ is held.
void RemoteEngine::OnEvent(const Event& event) {
  std::shared_ptr<tunnel::TunnelWindow> window;
  std::function<void(const tunnel::TunnelText&)> box;
  std::unique_lock lock(mutex_);
  window = window_;
  box = box_;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // states_ and refusals_ only grow; Ensure and SetUseIpsec compare them with earlier
        // readings to tell a fresh answer from an old one.
        if constexpr (std::is_same_v<T, State>) {
          state_ = e;
          ++states_;
          // Asked to go down while the service had nothing up any more.
          if (expect_ == Expect::kDown && e.phase == Phase::kIdle) {
            expect_ = Expect::kNone;
            lock.unlock();
            if (window) window->OnDisconnected();
          }
        } else if constexpr (std::is_same_v<T, Status>) {
          lock.unlock();
          if (window) window->ReportStatus(FromText(e.text));
        } else if constexpr (std::is_same_v<T, Connected>) {
          // everUp_ records that this tunnel came up at least once, which OnClosed requires before
          // it searches for the service again.
          if (expect_ == Expect::kConnect) expect_ = Expect::kUp;
          everUp_ = true;
          lock.unlock();
          if (window) window->OnConnected(e.framedIp);
        } else if constexpr (std::is_same_v<T, ConnectFailed>) {
          expect_ = Expect::kNone;
          wanted_.reset();
          lock.unlock();
          if (window) window->OnConnectFailed(FromText(e.text));
        } else if constexpr (std::is_same_v<T, Disconnected>) {
          expect_ = Expect::kNone;
          wanted_.reset();
          lock.unlock();
          if (window) window->OnDisconnected();
        } else if constexpr (std::is_same_v<T, Reconnecting>) {
          lock.unlock();
          if (window) window->OnReconnecting(e.automatic);
        } else if constexpr (std::is_same_v<T, Notice>) {
          lock.unlock();
          if (box) box(FromText(e.text));
        } else if constexpr (std::is_same_v<T, LogLine>) {
          lock.unlock();
          log::WriteLogLine(e.line);
        } else if constexpr (std::is_same_v<T, DnsFlushed>) {
          // Only stored here; StartDnsFlush is woken by the notify_all below.
          dnsResult_ = e.code;
        } else if constexpr (std::is_same_v<T, Refused>) {
          refusal_ = e;
          ++refusals_;
          // A refused connect ends the awaited connect with a text chosen by reason: kBusy,
          // kBadValue and kNotAllowed each have their own, and any other reason gets a general
          // failure.
          if (e.verb == "connect" && expect_ == Expect::kConnect) {
            expect_ = Expect::kNone;
            const tunnel::TunnelText text = e.reason == RefusalReason::kBusy       ? tunnel::TunnelText(kServiceBusyKey)
                                            : e.reason == RefusalReason::kBadValue ? tunnel::TunnelText("str_server_invalid")
                                            : e.reason == RefusalReason::kNotAllowed
                                                ? tunnel::TunnelText(kServiceNotAllowedKey, path_)
                                                : tunnel::TunnelText("str_connect_failed");
            lock.unlock();
            if (window) window->OnConnectFailed(text);
          }
        }
      },
      event);
  // Waiters are woken for every event, after the lock is released.
  if (lock.owns_lock()) lock.unlock();
  changed_.notify_all();
}

// Called when a connection ends, and by StartConnect when sending fails. It marks the connection
// lost and clears expect_.
void RemoteEngine::OnClosed(const ServiceConnection*) {
  std::shared_ptr<tunnel::TunnelWindow> window;
  Expect was;
  bool rejoin = false;
  {
    std::lock_guard lock(mutex_);
    lost_ = true;
    was = expect_;
    expect_ = Expect::kNone;
    window = window_;
    // While a search runs, its failed attempts only mark the connection lost and clear expect_.
    if (rejoining_) return;
    // A tunnel that was up and is to come back after a drop comes back
    // after this one too: the service is sought again.
    rejoin = !closing_ && wanted_ && wanted_->reconnect && everUp_ && was == Expect::kUp;
    // For example, a tunnel asked for with reconnect set that had reached Connected (expect_ kUp)
    // is searched for. One still connecting (kConnect) or being taken down (kDown) is not, and is
    // reported below.
    if (rejoin) {
      rejoining_ = true;
    } else {
      wanted_.reset();
    }
  }
  changed_.notify_all();
  if (rejoin) {
    {
      std::lock_guard threadLock(rejoinMutex_);
      bool stopped = false;
      {
        std::lock_guard lock(mutex_);
        stopped = !rejoining_;  // a disconnect or the end came in between
      }
      if (stopped) return;
      // The last search has ended (rejoining_ was clear before), so joining
      // it is at once.
      if (rejoinThread_.joinable()) rejoinThread_.join();
      rejoinThread_ = std::thread([this] { RejoinLoop(); });
    }
    // The window hears of the lost service as an automatic reconnect.
    if (window) window->OnReconnecting(true);
    return;
  }
  // The service went away: so did its tunnel.
  if (!window) return;
  // A connect in progress ends as failed, and an up or departing tunnel as disconnected; with
  // expect_ kNone the window hears nothing.
  if (was == Expect::kConnect) window->OnConnectFailed(tunnel::TunnelText("str_connect_failed"));
  if (was == Expect::kUp || was == Expect::kDown) window->OnDisconnected();
}

// Re-attaches to a tunnel this user already owns, describing it from the last State. Returns
// nullopt when the service cannot be reached or holds no tunnel of ours.
std::optional<tunnel::LiveTunnel> RemoteEngine::Attach() {
  Unreachable why = Unreachable::kNotRunning;
  if (!Ensure(&why)) {
    // A user outside the service's group learns it when the window opens,
    // not only at the first connect. (A service that is not running yet may
    // still be started before then.)
    if (why == Unreachable::kNotAllowed) TellUnreachable(why, false);
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  if (!state_ || state_->owner != Owner::kYou || state_->phase == Phase::kIdle) return std::nullopt;
  tunnel::LiveTunnel live;
  live.connectionType = state_->type;
  live.routeMode = state_->route;
  live.serverAddress = state_->address;
  live.serverPort = state_->port;
  live.regionCode = state_->region;
  live.framedIp = state_->framedIp;
  live.connected = state_->phase == Phase::kConnected || state_->phase == Phase::kDisconnecting;
  live.reconnecting = state_->phase == Phase::kReconnecting || state_->phase == Phase::kHeld;
  live.held = state_->phase == Phase::kHeld;
  // The kConnecting phase awaits a connect and kConnected counts as up; every other non-idle phase
  // is treated as going down.
  expect_ = state_->phase == Phase::kConnecting ? Expect::kConnect
            : state_->phase == Phase::kConnected ? Expect::kUp
                                                 : Expect::kDown;
  return live;
}

void RemoteEngine::StartConnect(const tunnel::ConnectRequest& r) {
  // A running search is stopped first, so its thread cannot send the previous wanted tunnel
  // alongside this request.
  StopRejoin();
  Unreachable why = Unreachable::kNotRunning;
  if (!Ensure(&why)) return TellUnreachable(why, true);
  bool sent = false;
  {
    std::lock_guard lock(mutex_);
    expect_ = Expect::kConnect;
    wanted_ = r;
    everUp_ = false;
    sent = SendWanted();
  }
  // everUp_ is false here, so OnClosed reports a failed connect and does not search.
  if (!sent) OnClosed(nullptr);
}

void RemoteEngine::StartDisconnect(int) {
  // Asked to go down: a search for the service ends here.
  bool wasRejoining = false;
  {
    std::lock_guard lock(mutex_);
    wasRejoining = rejoining_;
    // wanted_ is cleared before StopRejoin, so a search in the middle of an attempt finds nothing
    // to send.
    wanted_.reset();
  }
  StopRejoin();
  if (wasRejoining) {
    std::lock_guard lock(mutex_);
    expect_ = Expect::kNone;
  }
  bool sent = false;
  if (Ensure(nullptr)) {
    std::lock_guard lock(mutex_);
    // A connect still under way keeps kConnect; only kDown lets a later idle State report the
    // disconnect by itself.
    if (expect_ != Expect::kConnect) expect_ = Expect::kDown;
    sent = connection_ && connection_->Send(Disconnect{});
  }
  // Without the service there is no tunnel either.
  if (!sent) {
    std::shared_ptr<tunnel::TunnelWindow> window;
    {
      std::lock_guard lock(mutex_);
      window = window_;
      expect_ = Expect::kNone;
    }
    if (window) window->OnDisconnected();
  }
}

void RemoteEngine::StartTapRemoval() {
  Unreachable why = Unreachable::kNotRunning;
  if (!Ensure(&why)) return TellUnreachable(why, false);
  std::lock_guard lock(mutex_);
  if (connection_) (void)connection_->Send(RemoveTap{});
}

// Answers from the last State received, and 0 when the service cannot be reached.
int RemoteEngine::UseIpsec() {
  if (!Ensure(nullptr)) return 0;
  std::lock_guard lock(mutex_);
  return state_ && state_->ipsec ? 1 : 0;
}

// Succeeds only if a State arrives within kAnswerTime showing the policy as asked; a refusal, a
// lost connection or a timeout yields false.
bool RemoteEngine::SetUseIpsec(int use) {
  if (!Ensure(nullptr)) return false;
  std::unique_lock lock(mutex_);
  const std::uint64_t states = states_, refusals = refusals_;
  if (!connection_ || !connection_->Send(SetIpsec{use != 0})) return false;
  const bool answered = WaitFor(lock, [&] { return states_ > states || refusals_ > refusals || lost_; });
  return answered && states_ > states && state_ && state_->ipsec == (use != 0);
}

// Returns the service's code, ECONNREFUSED when the request could not be sent, or ETIMEDOUT when
// no answer came within kAnswerTime or the connection was lost first.
int RemoteEngine::StartDnsFlush() {
  if (!Ensure(nullptr)) return ECONNREFUSED;
  std::unique_lock lock(mutex_);
  dnsResult_.reset();
  if (!connection_ || !connection_->Send(FlushDns{})) return ECONNREFUSED;
  if (!WaitFor(lock, [&] { return dnsResult_.has_value() || lost_; }) || !dnsResult_) return ETIMEDOUT;
  return *dnsResult_;
}

// Sends no Disconnect: the wanted tunnel is forgotten, any search is stopped and the connection is
// closed.
void RemoteEngine::CloseSession() {
  {
    std::lock_guard lock(mutex_);
    wanted_.reset();
  }
  StopRejoin();
  Drop();
}

}  // namespace mv::control
