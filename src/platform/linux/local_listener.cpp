/*
 * Serves a Unix stream socket on one background thread, reading lines from every connected peer
 * and passing each complete one to the handler. Listen checks its input, binds and restricts the
 * socket file, records its device and inode, and starts the thread in Impl::Run. Run polls a stop
 * pipe, the listening socket and each peer. The destructor writes to the pipe, joins the thread,
 * then removes the socket file only if it is still the one bound.
 */
#include "platform/local_listener.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>
#include <thread>
#include <vector>

#include "platform/line_reader.h"
#include "platform/linux/unix_address.h"

namespace mv::platform {

struct LocalListener::Impl {
  struct Peer {
    int fd;
    LineReader reader;
  };

  std::string path;
  LineHandler onLine;
  Limits limits;
  int listenFd = -1;
  // The destructor writes one byte to [1] so that poll in Run wakes on [0] and the thread returns.
  int stopPipe[2] = {-1, -1};
  // The socket file as bound, so that only our own file is removed.
  dev_t device = 0;
  ino_t inode = 0;
  // Oldest peer at the front, the one Accept drops when the limit is reached.
  std::deque<Peer> peers;
  std::thread thread;

  ~Impl() {
    for (auto& p : peers) ::close(p.fd);
    if (listenFd >= 0) ::close(listenFd);
    for (int fd : stopPipe)
      if (fd >= 0) ::close(fd);
  }

  void Run() {
    std::vector<pollfd> fds;
    std::vector<std::string> lines;
    for (;;) {
      // Slot 0 is the stop pipe, 1 the listener, and peers follow from slot 2 in the order of
      // `peers`.
      fds.assign({{stopPipe[0], POLLIN, 0}, {listenFd, POLLIN, 0}});
      for (const auto& p : peers) fds.push_back({p.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      // Peers first: `fds` matches `peers` only until one is accepted or dropped.
      std::vector<std::size_t> gone;
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (fds[i + 2].revents == 0) continue;
        if (!ReadPeer(peers[i], lines)) gone.push_back(i);
      }
      // The handler runs on this thread, so while it works no peer is read.
      for (auto& line : lines) onLine(std::move(line));
      lines.clear();
      // Erased from the back so the indices still in `gone` keep pointing at the right peers.
      for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
        ::close(peers[*it].fd);
        peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(*it));
      }
      if (fds[1].revents & POLLIN) Accept();
    }
  }

  // False when the peer is done: it closed, failed or overran a line.
  bool ReadPeer(Peer& peer, std::vector<std::string>& lines) {
    char chunk[1024];
    const ssize_t n = ::recv(peer.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) {
      peer.reader.Finish(lines);
      return false;
    }
    return peer.reader.Feed({chunk, static_cast<std::size_t>(n)}, lines);
  }

  void Accept() {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // At the limit the oldest peer is closed to make room, e.g. with maxPeers 1 each new
    // connection replaces the previous one.
    if (static_cast<int>(peers.size()) >= limits.maxPeers) {
      ::close(peers.front().fd);
      peers.pop_front();
    }
    peers.push_back({fd, LineReader(limits.maxLine)});
  }
};

std::unique_ptr<LocalListener> LocalListener::Listen(const std::string& path, LineHandler onLine, Limits limits,
                                                     int* error) {
  auto fail = [error](int e) {
    if (error) *error = e;
    return nullptr;
  };
  // A maxPeers below 1 is refused because Accept's eviction would pop from an empty deque.
  if (!onLine || limits.maxPeers < 1) return fail(EINVAL);
  UnixAddress addr;
  if (const int e = addr.Set(path); e != 0) return fail(e);

  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->onLine = std::move(onLine);
  impl->limits = limits;
  // An early return destroys the Impl, whose destructor closes whichever descriptors were already
  // opened.
  if (::pipe2(impl->stopPipe, O_CLOEXEC) != 0) return fail(errno);
  impl->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listenFd < 0) return fail(errno);

  // A socket file left by an owner that is gone would block the bind. Only
  // a socket is replaced, never a file of another kind.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  if (::bind(impl->listenFd, addr.Get(), addr.Size()) != 0) return fail(errno);
  // The folder is normally private already; the file is made so as well.
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::lstat(path.c_str(), &st) != 0 ||
      ::listen(impl->listenFd, 8) != 0) {
    // errno is saved because unlink may change it.
    const int e = errno;
    ::unlink(path.c_str());
    return fail(e);
  }
  impl->device = st.st_dev;
  impl->inode = st.st_ino;
  Impl* raw = impl.get();
  // The raw pointer stays valid because the destructor joins the thread before impl_ is destroyed.
  impl->thread = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<LocalListener>(new LocalListener(std::move(impl)));
}

LocalListener::LocalListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalListener::~LocalListener() {
  const char stop = 1;
  while (::write(impl_->stopPipe[1], &stop, 1) < 0 && errno == EINTR) {
  }
  impl_->thread.join();
  struct stat st{};
  // Device and inode are compared so that a file put at the same path by someone else after ours
  // was replaced is left in place.
  if (::lstat(impl_->path.c_str(), &st) == 0 && st.st_dev == impl_->device && st.st_ino == impl_->inode)
    ::unlink(impl_->path.c_str());
}

}  // namespace mv::platform
