#include "platform/control_server.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <tuple>
#include <utility>

#include "platform/line_reader.h"
#include "platform/linux/unix_address.h"

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59
#endif

namespace mv::platform {

bool PeerMayControl(const PeerCredentials& peer, gid_t group) {
  return peer.uid == 0 || peer.gid == group ||
         std::find(peer.groups.begin(), peer.groups.end(), group) != peer.groups.end();
}

std::optional<gid_t> GroupByName(const std::string& name) {
  std::vector<char> buffer(1024);
  for (;;) {
    struct group entry{};
    struct group* found = nullptr;
    const int e = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (e == EINTR) continue;
    if (e == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (e != 0 || !found) return std::nullopt;
    return found->gr_gid;
  }
}

namespace {

// Peers read in pieces of this size, one piece per peer per round, so that
// one busy peer cannot starve the others.
constexpr std::size_t kReadChunk = 16 * 1024;
// Peers taken from the backlog per round.
constexpr int kAcceptsPerRound = 16;

// The groups the user database gives the uid: only for kernels before 4.13,
// which cannot tell a peer's supplementary groups. A peer that dropped a
// group it is listed in still counts as a member there.
std::optional<std::vector<gid_t>> GroupsOfUser(uid_t uid, gid_t gid) {
  std::vector<char> buffer(4096);
  struct passwd entry{};
  struct passwd* found = nullptr;
  int e = 0;
  while ((e = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (e != 0 || !found) return std::vector<gid_t>{};  // no such user: no groups beyond its own
  std::vector<gid_t> groups(32);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(found->pw_name, gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return groups;
    }
    if (count <= static_cast<int>(groups.size()) || count > 65536) return std::nullopt;
    groups.resize(static_cast<std::size_t>(count));
  }
}

std::optional<PeerCredentials> CredentialsOf(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return std::nullopt;
  PeerCredentials peer{cred.pid, cred.uid, cred.gid, {}};
  std::vector<gid_t> groups(32);
  for (;;) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      peer.groups = std::move(groups);
      return peer;
    }
    if (errno == ERANGE) {
      // The kernel says how much it needs.
      const std::size_t needed = bytes / sizeof(gid_t);
      if (needed > 65536) return std::nullopt;
      groups.resize(std::max(needed, groups.size() * 2));
      continue;
    }
    if (errno != ENOPROTOOPT) return std::nullopt;
    auto fromDatabase = GroupsOfUser(peer.uid, peer.gid);
    if (!fromDatabase) return std::nullopt;
    peer.groups = std::move(*fromDatabase);
    return peer;
  }
}

// True when a server listens at the socket file: it is in use, not left over.
bool SomeoneListens(const UnixAddress& addr) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  const int r = ::connect(probe, addr.Get(), addr.Size());
  const bool listens = r == 0 || errno == EAGAIN;  // EAGAIN: its backlog is full
  ::close(probe);
  return listens;
}

std::optional<long> ParseNumber(const std::string& text) {
  long value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

int SocketOption(int fd, int option) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0) return -1;
  return value;
}

}  // namespace

struct ControlServer::Impl {
  struct Peer {
    Peer(int socket, std::size_t maxLine) : fd(socket), reader(maxLine) {}
    int fd;
    LineReader reader;
    std::string out;       // queued bytes; those before `sent` have gone
    std::size_t sent = 0;
    bool closing = false;  // closes once the queue is empty; reads nothing more
    std::size_t Queued() const { return out.size() - sent; }
  };
  enum class ReadResult { kRead, kNothing, kGone };

  Limits limits;
  int listenFd = -1;
  int wakeFd = -1;
  std::string path;  // the socket file Listen made; "" for one passed in
  dev_t device = 0;
  ino_t inode = 0;
  std::map<PeerId, Peer> peers;
  PeerId lastId = 0;
  std::deque<Event> ready;

  ~Impl() {
    for (auto& [id, peer] : peers) ::close(peer.fd);
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
    // Only our own file: another server may have replaced it since.
    struct stat st{};
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode)
      ::unlink(path.c_str());
  }

  // The peer goes now. Lines it sent that were not handed out yet go with
  // it when the server dropped it; a peer that left on its own has them
  // delivered first.
  void Remove(PeerId id, bool dropLines) {
    const auto it = peers.find(id);
    if (it == peers.end()) return;
    ::close(it->second.fd);
    peers.erase(it);
    if (dropLines) DropLines(id);
    Event closed;
    closed.kind = Event::Kind::kClosed;
    closed.peer = id;
    ready.push_back(std::move(closed));
  }

  void DropLines(PeerId id) {
    std::erase_if(ready, [id](const Event& e) { return e.kind == Event::Kind::kLine && e.peer == id; });
  }

  // Sends what the socket takes now; false when the peer is gone.
  static bool Flush(Peer& peer) {
    while (peer.Queued() > 0) {
      const ssize_t n = ::send(peer.fd, peer.out.data() + peer.sent, peer.Queued(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        peer.sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        return false;
      }
    }
    if (peer.sent == peer.out.size()) {
      peer.out.clear();
      peer.sent = 0;
    } else if (peer.sent > peer.out.size() / 2) {
      peer.out.erase(0, peer.sent);
      peer.sent = 0;
    }
    return true;
  }

  ReadResult Read(PeerId id, Peer& peer) {
    char chunk[kReadChunk];
    const ssize_t n = ::recv(peer.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::kNothing;
    if (n <= 0) {
      // Gone or failed. A line without its line feed is no message: a
      // request cut short (a password, say) is never acted on.
      Remove(id, false);
      return ReadResult::kGone;
    }
    std::vector<std::string> lines;
    const bool kept = peer.reader.Feed({chunk, static_cast<std::size_t>(n)}, lines);
    for (auto& line : lines) {
      Event e;
      e.kind = Event::Kind::kLine;
      e.peer = id;
      e.line = std::move(line);
      ready.push_back(std::move(e));
    }
    if (kept) return ReadResult::kRead;
    Remove(id, false);  // a line over the limit: the lines before it were whole
    return ReadResult::kGone;
  }

  // A peer that cannot be sent to any more. What it sent before it went is
  // still handed out (its last request may be "disconnect"), unless the
  // server is closing it anyway.
  void Gone(PeerId id) {
    for (int i = 0; i < 16; ++i) {
      const auto it = peers.find(id);
      if (it == peers.end()) return;
      if (it->second.closing || Read(id, it->second) != ReadResult::kRead) break;
    }
    Remove(id, false);
  }

  void Accept() {
    for (int i = 0; i < kAcceptsPerRound; ++i) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::optional<PeerCredentials> credentials;
      if (peers.size() >= static_cast<std::size_t>(limits.maxPeers) || !(credentials = CredentialsOf(fd))) {
        ::close(fd);
        continue;
      }
      const PeerId id = ++lastId;
      // The limit counts the line feed; the reader's does not.
      peers.emplace(std::piecewise_construct, std::forward_as_tuple(id), std::forward_as_tuple(fd, limits.maxLine - 1));
      Event e;
      e.kind = Event::Kind::kAccepted;
      e.peer = id;
      e.credentials = std::move(*credentials);
      ready.push_back(std::move(e));
    }
  }

  // One round of poll: what is ready goes into `ready`. False when poll
  // itself failed.
  bool Poll(int timeoutMs) {
    std::vector<pollfd> fds{{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
    std::vector<PeerId> ids;
    for (const auto& [id, peer] : peers) {
      short events = peer.closing ? 0 : POLLIN;
      if (peer.Queued() > 0) events |= POLLOUT;
      fds.push_back({peer.fd, events, 0});
      ids.push_back(id);
    }
    const int n = ::poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0) return errno == EINTR;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const PeerId id = ids[i];
      const short revents = fds[i + 2].revents;
      const auto it = peers.find(id);
      if (revents == 0 || it == peers.end()) continue;
      Peer& peer = it->second;
      // Reading first: a peer that asked something and went has its
      // request read before a failed send finds it gone.
      if (!peer.closing && (revents & (POLLIN | POLLERR | POLLHUP)) && Read(id, peer) == ReadResult::kGone) continue;
      if (peer.Queued() > 0 && (revents & (POLLOUT | POLLERR | POLLHUP))) {
        if (!Flush(peer)) Gone(id);
        else if (peer.closing && peer.Queued() == 0) Remove(id, true);
      } else if (peer.closing && (revents & (POLLERR | POLLHUP))) {
        Remove(id, true);
      }
    }
    if (fds[1].revents & POLLIN) Accept();
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      while (::read(wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
      }
      Event e;
      e.kind = Event::Kind::kWoken;
      ready.push_back(std::move(e));
    }
    return true;
  }
};

namespace {

std::unique_ptr<ControlServer::Impl> NewImpl(ControlServer::Limits limits, int* error) {
  if (limits.maxLine == 0 || limits.maxPeers < 1) {
    if (error) *error = EINVAL;
    return nullptr;
  }
  auto impl = std::make_unique<ControlServer::Impl>();
  impl->limits = limits;
  impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wakeFd < 0) {
    if (error) *error = errno;
    return nullptr;
  }
  return impl;
}

}  // namespace

std::unique_ptr<ControlServer> ControlServer::Listen(const std::string& path, mode_t mode,
                                                     std::optional<gid_t> group, Limits limits, int* error) {
  auto fail = [error](int e) {
    if (error) *error = e;
    return nullptr;
  };
  UnixAddress addr;
  if (const int e = addr.Set(path); e != 0) return fail(e);
  auto impl = NewImpl(limits, error);
  if (!impl) return nullptr;

  // Only a socket is replaced, and only one nobody listens at any more.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(EEXIST);
    if (SomeoneListens(addr)) return fail(EADDRINUSE);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno);
  } else if (errno != ENOENT) {
    return fail(errno);
  }

  impl->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->listenFd < 0) return fail(errno);
  // The file is made with no permissions at all and opened up only once its
  // group is set, so nobody outside the group can connect in between (the
  // service sets this up before it starts any thread: the mask is the
  // process's). Connecting before listen() is refused as well.
  const mode_t oldMask = ::umask(0777);
  const int bound = ::bind(impl->listenFd, addr.Get(), addr.Size());
  const int bindError = errno;
  ::umask(oldMask);
  if (bound != 0) return fail(bindError);
  if ((group && ::chown(path.c_str(), static_cast<uid_t>(-1), *group) != 0) || ::chmod(path.c_str(), mode) != 0 ||
      ::lstat(path.c_str(), &st) != 0 || ::listen(impl->listenFd, SOMAXCONN) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return fail(e);
  }
  impl->path = path;
  impl->device = st.st_dev;
  impl->inode = st.st_ino;
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

std::unique_ptr<ControlServer> ControlServer::FromServiceManager(Limits limits, int* error) {
  auto fail = [error](int e) {
    if (error) *error = e;
    return nullptr;
  };
  const char* pidText = std::getenv("LISTEN_PID");
  const char* countText = std::getenv("LISTEN_FDS");
  const std::optional<long> pid = pidText ? ParseNumber(pidText) : std::nullopt;
  const std::optional<long> count = countText ? ParseNumber(countText) : std::nullopt;
  const bool given = pidText || countText;
  // Children started later must not take the sockets for theirs.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!given) return fail(0);
  if (!pid || !count || *count < 1 || *count > INT_MAX - 3) return fail(EINVAL);
  if (*pid != ::getpid()) return fail(0);  // meant for another process

  constexpr int kFirst = 3;
  for (long fd = kFirst; fd < kFirst + *count; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0 || ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) != 0) return fail(errno);
  }
  struct stat st{};
  if (::fstat(kFirst, &st) != 0) return fail(errno);
  if (!S_ISSOCK(st.st_mode)) return fail(ENOTSOCK);
  if (SocketOption(kFirst, SO_DOMAIN) != AF_UNIX || SocketOption(kFirst, SO_TYPE) != SOCK_STREAM ||
      SocketOption(kFirst, SO_ACCEPTCONN) != 1)
    return fail(EINVAL);
  const int flags = ::fcntl(kFirst, F_GETFL);
  if (flags < 0 || ::fcntl(kFirst, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);

  auto impl = NewImpl(limits, error);
  if (!impl) return nullptr;
  impl->listenFd = kFirst;
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlServer::~ControlServer() = default;

ControlServer::Event ControlServer::Wait(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (!s.ready.empty()) {
      Event e = std::move(s.ready.front());
      s.ready.pop_front();
      return e;
    }
    int ms = -1;
    if (timeout.count() >= 0) {
      const auto left =
          (timeout - std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)).count();
      ms = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    }
    if (!s.Poll(ms) || (s.ready.empty() && ms == 0)) return Event{};
  }
}

bool ControlServer::Send(PeerId peer, std::string_view bytes) {
  Impl& s = *impl_;
  const auto it = s.peers.find(peer);
  if (it == s.peers.end() || it->second.closing) return false;
  Impl::Peer& p = it->second;
  p.out.append(bytes);
  if (!Impl::Flush(p)) {
    s.Gone(peer);
    return false;
  }
  if (p.Queued() > s.limits.maxQueued) {
    s.Remove(peer, true);
    return false;
  }
  return true;
}

void ControlServer::Close(PeerId peer, bool flush) {
  Impl& s = *impl_;
  const auto it = s.peers.find(peer);
  if (it == s.peers.end()) return;
  if (!flush || it->second.Queued() == 0) {
    s.Remove(peer, true);
    return;
  }
  it->second.closing = true;
  s.DropLines(peer);
}

std::size_t ControlServer::PeerCount() const { return impl_->peers.size(); }

void ControlServer::Wake() {
  const std::uint64_t one = 1;
  while (::write(impl_->wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace mv::platform
