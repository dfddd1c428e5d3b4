#pragma once
// The listening side of a local stream socket that many peers talk to in
// lines, run from one thread: the service's control socket. It accepts
// peers with the credentials the kernel gives for them, reads their lines,
// queues what is sent to them without blocking, and wakes its waiter when
// another thread has something for it.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::platform {

// Who is on the other end of a connection, as the kernel saw it when the
// peer connected.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// True when the peer is root or has `group` as its group or one of its
// supplementary groups.
bool PeerMayControl(const PeerCredentials& peer, gid_t group);

// The id of a group by name; nullopt when the system has no such group.
std::optional<gid_t> GroupByName(const std::string& name);

class ControlServer {
 public:
  using PeerId = std::uint64_t;  // never reused within one server

  struct Limits {
    std::size_t maxLine = 64 * 1024;       // with its line feed; a longer line drops the peer
    std::size_t maxQueued = 1024 * 1024;   // unsent bytes; more drops the peer
    int maxPeers = 64;                     // further peers are refused at accept
  };

  struct Event {
    enum class Kind {
      kAccepted,  // `peer` connected; `credentials` are set
      kLine,      // `peer` sent `line` (without its line feed)
      kClosed,    // `peer` is gone (closed, failed, or dropped for a limit)
      kWoken,     // another thread called Wake()
      kTimeout,   // nothing happened in time
    };
    Kind kind = Kind::kTimeout;
    PeerId peer = 0;
    PeerCredentials credentials;
    std::string line;
  };

  // Listens at `path`, replacing a socket (and only a socket) left there,
  // with the file's mode and, when given, its group set before anyone can
  // connect. Null on failure; `error` then holds the errno value.
  [[nodiscard]] static std::unique_ptr<ControlServer> Listen(const std::string& path, mode_t mode,
                                                             std::optional<gid_t> group, Limits limits,
                                                             int* error = nullptr);
  // Takes over the listening socket the service manager passed
  // (LISTEN_PID/LISTEN_FDS, descriptor 3). Null when none was passed.
  [[nodiscard]] static std::unique_ptr<ControlServer> FromServiceManager(Limits limits, int* error = nullptr);

  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Waits up to `timeout` (negative: without limit) and returns what
  // happened first; lines already read are returned before waiting again.
  // Only the thread that runs the server calls this.
  Event Wait(std::chrono::milliseconds timeout);

  // Queues bytes for a peer and sends what can go now; false when there is
  // no such peer (any more) or the peer was dropped for its queue's size.
  // Only the server's thread.
  bool Send(PeerId peer, std::string_view bytes);
  // Closes a peer once what is queued for it has gone (or at once with
  // `flush` false). Only the server's thread.
  void Close(PeerId peer, bool flush = true);
  // Peers connected now.
  std::size_t PeerCount() const;

  // Makes the current or next Wait return kWoken. Any thread.
  void Wake();

  struct Impl;

 private:
  explicit ControlServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mv::platform
