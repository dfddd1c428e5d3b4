#pragma once
// The one tunnel of the service and who it belongs to. Requests of the
// peers come in on the service's thread; the engine's reports arrive on its
// worker threads and are handed to that thread through the inbox. The
// tunnel belongs to the user that started it: only that user (or root)
// takes it down and hears about it. When its last window goes without
// saying so, the tunnel is kept for a grace period in which the same user
// may come back, then taken down.
//
// While the tunnel is wanted (from the connect until its owner disconnects)
// its leak protection, when asked for, keeps every packet that is not the
// tunnel's in; a drop nobody asked for is followed by new tries to the same
// server with the same values, sooner when the network moves or the machine
// wakes.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "control/protocol.h"
#include "service/guard_rules.h"
#include "service/machine.h"
#include "service/tunnel_record.h"
#include "tunnel/credentials.h"
#include "tunnel/tunnel_engine.h"

namespace mv::service {

using PeerId = std::uint64_t;
using Clock = std::chrono::steady_clock;

// Work other threads hand to the service's thread.
class Inbox {
 public:
  explicit Inbox(std::function<void()> wake) : wake_(std::move(wake)) {}
  // Any thread; never waits for the service's thread.
  void Post(std::function<void()> work);
  // The service's thread: runs what was posted, in order.
  void Run();

 private:
  std::function<void()> wake_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

// Where events to peers go (the control socket's queues).
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Send(PeerId peer, const control::Event& event) = 0;
};

struct HostSettings {
  std::chrono::milliseconds grace{30000};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<std::int64_t()> wallSeconds;
  // Keeps what the tunnel changed (nullopt: nothing any more).
  std::function<void(const std::optional<TunnelRecord>&)> saveRecord;
  // The OpenVPN process of the tunnel, once it runs: its id and start time.
  std::function<std::optional<std::pair<pid_t, std::uint64_t>>()> openVpnProcess;
  // True while none of the engine's workers runs any more.
  std::function<bool()> engineIdle = [] { return true; };
  // The device the OpenVPN tunnels use.
  std::string device;
  // The leak protection, the resolver and the tunnel's link and routes;
  // null: none of it (the tunnels run unguarded and nothing is reset).
  std::shared_ptr<Machine> machine;
  // Bytes received and sent through a device so far; nullopt when unknown.
  std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>(const std::string& device)> traffic;
  // Told the steps of a connect as they pass, for timing the service from
  // outside; null: nobody asks.
  std::function<void(const char* step)> trace;
};

class TunnelHost {
 public:
  TunnelHost(std::shared_ptr<tunnel::TunnelEngine> engine, Inbox& inbox, EventSink& sink, HostSettings settings);
  ~TunnelHost();
  TunnelHost(const TunnelHost&) = delete;
  TunnelHost& operator=(const TunnelHost&) = delete;

  void AddPeer(PeerId peer, uid_t uid);
  void RemovePeer(PeerId peer);
  // Every request but `Probe`.
  void Handle(PeerId peer, const control::Request& request);
  // Grace, and what the record needs to know; after every wake-up.
  void Tick();
  // When Tick must run next at the latest.
  std::optional<Clock::time_point> Deadline() const;

  // A tunnel is wanted or under way, a TAP removal runs, the engine still
  // has work, or a guard is held.
  bool Busy() const;
  // The service must end: the tunnel goes down, whoever it belongs to.
  void TakeDown();

  // The machine's links or routes changed.
  void OnNetworkChanged();
  // The machine came back from sleep.
  void OnResumed();
  // At the start after a run that ended without taking its tunnel down:
  // that run's leak protection is still in place (everything else of it was
  // taken back) and stays for the grace period, so that nothing leaks
  // before its owner's window has brought the tunnel back; then it goes.
  // `record` is what is left of that run's record.
  void HoldGuard(const TunnelRecord& record);

  // A line of the engine's log, for the owner's own log. Any thread.
  void PostLogLine(std::string line);

  control::Phase Phase() const { return phase_; }

 private:
  void Trace(const char* step) const;
  class Window;
  struct Peer {
    uid_t uid = 0;
    bool attached = false;  // sent hello or connect: hears about its tunnel
    bool detached = false;  // leaves the tunnel on purpose
  };

  void OnStatus(const tunnel::TunnelText& text);
  void OnNotice(const tunnel::TunnelText& text);
  void OnConnected(const std::string& framedIp);
  void OnConnectFailed(const tunnel::TunnelText& text);
  void OnDisconnected();
  void OnEngineReconnecting();
  void OnPushed(const tunnel::PushedOptions& options);
  void OnLogLine(const std::string& line);

  void Connect(PeerId peer, const control::Connect& request);
  void Disconnect(PeerId peer);
  // Takes the tunnel down on request (of its owner, root, the end of the
  // grace or of the service).
  void GoDown();
  void StartStop();
  void StartEngine();
  // The engine's tunnel ended without being asked to.
  void Dropped();
  // A drop or a move of the network: the window is told once.
  void BeginEpisode(bool automatic);
  void ScheduleRetry();
  // Stops the engine's tunnel to start it again at once.
  void Restart();
  // The end, told to the audience with `outcome`.
  void Ended(const control::Event& outcome);
  void SaveRecord();
  bool OpenVpn() const;
  std::string TunnelDevice() const;
  GuardPlan PlanFor(const control::Connect& request) const;
  // False (and the old table stays) when the filter refused the script.
  [[nodiscard]] bool ApplyGuard();
  void LowerGuard();
  // What an ended OpenVPN may have left: its link's addresses and routes,
  // its route to the server.
  void CleanAfterEngine();
  std::optional<platform::DefaultRouteEntry> CurrentUplink() const;
  control::State StateFor(uid_t uid) const;
  // The tunnel's owner and root, as far as they said hello.
  void ToAudience(const control::Event& event);
  // The state, to the owner's (or `audience`'s) peers and root's.
  void StateToAudience(std::optional<uid_t> audience = std::nullopt);
  void Refuse(PeerId peer, std::string_view verb, control::RefusalReason reason);
  bool OwnerHasAttachedPeer() const;

  std::shared_ptr<tunnel::TunnelEngine> engine_;
  Inbox& inbox_;
  EventSink& sink_;
  HostSettings settings_;
  std::shared_ptr<Window> window_;

  std::map<PeerId, Peer> peers_;
  control::Phase phase_ = control::Phase::kIdle;
  std::optional<uid_t> owner_;
  control::Connect request_;  // the values of the tunnel, without credentials
  // Kept for the new tries, in this process's memory only, for the tunnel's
  // life; wiped when it ends.
  tunnel::Credentials credentials_;
  std::string framedIp_;
  std::int64_t since_ = 0;
  bool userAsked_ = false;  // the tunnel is going down because someone asked
  bool engineRunning_ = false;  // a connect of the engine's is under way or up
  bool everUp_ = false;         // the owner heard `connected` for this tunnel
  bool restart_ = false;        // the engine is stopped to start again at once
  bool episodeOpen_ = false;    // the owner was told of the drop under way
  int failures_ = 0;            // tries that failed since the tunnel was last up
  std::optional<Clock::time_point> retryAt_;
  std::optional<Clock::time_point> upSince_;
  std::optional<platform::DefaultRouteEntry> uplink_;  // the link the tunnel runs over
  std::optional<Clock::time_point> graceEnd_;
  std::optional<PeerId> tapPeer_;  // a TAP removal runs for this peer
  std::optional<TunnelRecord> record_;
  // The leak protection of this tunnel.
  bool guardWanted_ = false;
  bool guardUp_ = false;
  GuardPlan plan_;
  std::string dnsLinkSet_;  // the link the resolver was given settings for
  // A run before this one left its table; it is held until then.
  std::optional<Clock::time_point> heldGuardEnd_;
};

}  // namespace mv::service
