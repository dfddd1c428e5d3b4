/*
 * Wraps one connected Unix-domain stream socket. Connect returns the owner, or nullptr with an
 * errno-style code. Send writes every byte or fails, and Receive waits up to a timeout and appends
 * one chunk of at most 4096 bytes. Send, Shutdown and Close share a mutex, while Receive takes
 * none and reads the atomic descriptor.
 */
#include "platform/local_socket.h"

#include "platform/linux/unix_address.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace mv::platform {

std::unique_ptr<LocalSocket> LocalSocket::Connect(const std::string& path, int* error) {
  UnixAddress addr;
  if (const int e = addr.Set(path); e != 0) {
    if (error) *error = e;
    return nullptr;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = errno;
    return nullptr;
  }
  int rc;
  do {
    rc = ::connect(fd, addr.Get(), addr.Size());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (error) *error = errno;
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<LocalSocket>(new LocalSocket(fd));
}

LocalSocket::~LocalSocket() { Close(); }

bool LocalSocket::Send(std::string_view bytes) {
  std::lock_guard lock(sendMutex_);
  const int fd = fd_.load();
  if (fd < 0) return false;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error here instead of SIGPIPE; a partial write
    // drops the sent prefix and loops.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

LocalSocket::Status LocalSocket::Receive(std::string& out, std::chrono::milliseconds timeout) {
  const int fd = fd_.load();
  if (fd < 0) return Status::kFailed;
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Status::kFailed;
  if (n == 0) return Status::kTimeout;
  char chunk[4096];
  ssize_t got;
  do {
    got = ::recv(fd, chunk, sizeof chunk, 0);
  } while (got < 0 && errno == EINTR);
  // A reset peer counts as closed, the same as a zero-byte read.
  if (got < 0) return errno == ECONNRESET ? Status::kClosed : Status::kFailed;
  if (got == 0) return Status::kClosed;
  out.append(chunk, static_cast<std::size_t>(got));
  return Status::kData;
}

void LocalSocket::Shutdown() {
  std::lock_guard lock(sendMutex_);
  const int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void LocalSocket::Close() {
  std::lock_guard lock(sendMutex_);
  // exchange hands the descriptor to exactly one caller, so a second Close, or the destructor
  // after one, does nothing.
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace mv::platform
