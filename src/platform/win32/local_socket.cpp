// Local stream sockets through Winsock's AF_UNIX (Windows 10 1803 and later).
#include "platform/local_socket.h"

#include <winsock2.h>
#include <afunix.h>

#include <cstring>

#include "platform/win32/winsock_start.h"

namespace mv::win32 {

// WSAStartup runs once, in a function-local static's initializer; its result is cached, so a
// failed start is never retried.
bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace mv::win32

namespace mv::platform {
namespace {

// Goes through unsigned so the stored int turns back into the same SOCKET value by zero extension.
SOCKET Sock(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

}  // namespace

std::unique_ptr<LocalSocket> LocalSocket::Connect(const std::string& path, int* error) {
  if (!win32::StartWinsock()) {
    if (error) *error = WSASYSNOTREADY;
    return nullptr;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the NUL copied below, so a path as long as the array is refused.
  if (path.size() >= sizeof addr.sun_path) {
    if (error) *error = WSAENAMETOOLONG;
    return nullptr;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const SOCKET s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    if (error) *error = ::WSAGetLastError();
    return nullptr;
  }
  // The error is read before closesocket can change it.
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (error) *error = ::WSAGetLastError();
    ::closesocket(s);
    return nullptr;
  }
  // Socket values fit in 32 bits on every Windows.
  return std::unique_ptr<LocalSocket>(new LocalSocket(static_cast<int>(s)));
}

LocalSocket::~LocalSocket() { Close(); }

// The mutex keeps concurrent messages from interleaving. Each send takes at most 1 MiB so its
// length fits an int, and partial sends are resumed until every byte is taken.
bool LocalSocket::Send(std::string_view bytes) {
  std::lock_guard lock(sendMutex_);
  const int fd = fd_.load();
  if (fd < 0) return false;
  while (!bytes.empty()) {
    const int n = ::send(Sock(fd), bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)), 0);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

LocalSocket::Status LocalSocket::Receive(std::string& out, std::chrono::milliseconds timeout) {
  const int fd = fd_.load();
  if (fd < 0) return Status::kFailed;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(Sock(fd), &set);
  // Splits the milliseconds for select: 2500 ms gives 2 s and 500000 µs. At most 4096 bytes are
  // appended to out per call.
  timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000)};
  const int ready = ::select(0, &set, nullptr, nullptr, &tv);
  if (ready < 0) return Status::kFailed;
  if (ready == 0) return Status::kTimeout;
  char buf[4096];
  const int n = ::recv(Sock(fd), buf, sizeof buf, 0);
  if (n == 0) return Status::kClosed;
  // A reset connection is reported as closed, like an orderly end.
  if (n < 0) return ::WSAGetLastError() == WSAECONNRESET ? Status::kClosed : Status::kFailed;
  out.append(buf, static_cast<std::size_t>(n));
  return Status::kData;
}

void LocalSocket::Close() {
  // The exchange lets exactly one caller close the socket, whether that is an explicit Close or
  // the destructor.
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::closesocket(Sock(fd));
}

void LocalSocket::Shutdown() {
  const int fd = fd_.load();
  if (fd >= 0) ::shutdown(Sock(fd), SD_BOTH);
}

}  // namespace mv::platform
