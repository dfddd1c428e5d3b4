// A listening local socket through Winsock's AF_UNIX (Windows 10 1803 and
// later). The thread wakes every 200 ms to see whether it is to stop:
// Winsock has no descriptor to wake a select with.
#include "platform/local_listener.h"

#include <winsock2.h>
#include <afunix.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "platform/line_reader.h"
#include "platform/win32/wide.h"
#include "platform/win32/winsock_start.h"

namespace mv::platform {
namespace {

// Socket files are reparse points; a file of another kind is never removed.
void RemoveSocketFile(const std::string& path) {
  const std::wstring wide = win32::Wide(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    ::DeleteFileW(wide.c_str());
}

}  // namespace

// Holds everything the listener thread touches; the thread gets a raw pointer, so this object must
// outlive the join in the destructor.
struct LocalListener::Impl {
  struct Peer {
    SOCKET s;
    LineReader reader;
  };

  std::string path;
  LineHandler onLine;
  Limits limits;
  SOCKET listenSocket = INVALID_SOCKET;
  // Peers in order of arrival; the front one is dropped first when the limit is reached.
  std::deque<Peer> peers;
  std::atomic<bool> stop{false};
  std::thread thread;

  ~Impl() {
    for (auto& p : peers) ::closesocket(p.s);
    if (listenSocket != INVALID_SOCKET) ::closesocket(listenSocket);
  }

  void Run() {
    std::vector<std::string> lines;
    // A time-out or select error just loops again, so a set stop is seen within about 200 ms.
    while (!stop.load()) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(listenSocket, &set);
      for (const auto& p : peers) FD_SET(p.s, &set);
      timeval tv{0, 200 * 1000};
      if (::select(0, &set, nullptr, nullptr, &tv) <= 0) continue;
      // A peer whose read fails, that ended, or that its reader refused is closed and erased; the
      // index moves on only past a kept peer.
      for (std::size_t i = 0; i < peers.size();) {
        if (FD_ISSET(peers[i].s, &set) && !ReadPeer(peers[i], lines)) {
          ::closesocket(peers[i].s);
          peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
      // onLine runs on this thread, after every ready peer was read.
      for (auto& line : lines) onLine(std::move(line));
      lines.clear();
      // New connections are taken last, so a new socket is never tested against this round's set.
      if (FD_ISSET(listenSocket, &set)) Accept();
    }
  }

  bool ReadPeer(Peer& peer, std::vector<std::string>& lines) {
    char chunk[1024];
    const int n = ::recv(peer.s, chunk, sizeof chunk, 0);
    // WSAEWOULDBLOCK keeps the peer; any other error drops it.
    if (n < 0) return ::WSAGetLastError() == WSAEWOULDBLOCK;
    if (n == 0) {
      // At the end of the stream the reader adds what it still holds before the peer is dropped.
      peer.reader.Finish(lines);
      return false;
    }
    return peer.reader.Feed({chunk, static_cast<std::size_t>(n)}, lines);
  }

  void Accept() {
    const SOCKET s = ::accept(listenSocket, nullptr, nullptr);
    if (s == INVALID_SOCKET) return;
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    // select takes at most FD_SETSIZE sockets, the listener among them.
    const int most = std::min(limits.maxPeers, FD_SETSIZE - 1);
    // A full table drops the oldest peer to make room for the newest.
    if (static_cast<int>(peers.size()) >= most) {
      ::closesocket(peers.front().s);
      peers.pop_front();
    }
    peers.push_back({s, LineReader(limits.maxLine)});
  }
};

std::unique_ptr<LocalListener> LocalListener::Listen(const std::string& path, LineHandler onLine, Limits limits,
                                                     int* error) {
  auto fail = [error](int e) {
    if (error) *error = e;
    return nullptr;
  };
  // Each failure reports its code through error when that is non-null and returns null.
  if (!onLine || limits.maxPeers < 1 || path.empty()) return fail(WSAEINVAL);
  if (!win32::StartWinsock()) return fail(WSASYSNOTREADY);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminating zero must fit in sun_path.
  if (path.size() >= sizeof addr.sun_path) return fail(WSAENAMETOOLONG);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->onLine = std::move(onLine);
  impl->limits = limits;
  impl->listenSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (impl->listenSocket == INVALID_SOCKET) return fail(::WSAGetLastError());
  // A socket file left by an owner that is gone would block the bind.
  RemoveSocketFile(path);
  if (::bind(impl->listenSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listenSocket, 8) != 0)
    return fail(::WSAGetLastError());
  Impl* raw = impl.get();
  // The thread starts only after bind and listen succeeded, so a failed Listen never leaves a
  // thread to join.
  impl->thread = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<LocalListener>(new LocalListener(std::move(impl)));
}

LocalListener::LocalListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalListener::~LocalListener() {
  // Stop is set and the thread joined before the socket closes, so Run never selects on a closed
  // socket.
  impl_->stop.store(true);
  impl_->thread.join();
  ::closesocket(impl_->listenSocket);
  impl_->listenSocket = INVALID_SOCKET;
  RemoveSocketFile(impl_->path);
}

}  // namespace mv::platform
