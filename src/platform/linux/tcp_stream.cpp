/*
 * Opens one outgoing TCP connection and moves bytes over it, with every blocking step bounded by a
 * time-out and ended by the stop token. The constructor makes an eventfd that the stop callback
 * writes to, and WaitFor polls the target descriptor together with it, so a cancel wakes any
 * pending poll at once. Open goes through Resolve, which answers address literals directly and
 * otherwise runs getaddrinfo on a detached thread that shares a Lookup by shared_ptr, then tries
 * each address with a non-blocking connect. SendAll and Receive loop on the non-blocking socket
 * and wait in WaitFor whenever it would block.
 */
#include "platform/linux/tcp_stream.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/http_transport.h"

namespace mv::http {
namespace {

using Clock = std::chrono::steady_clock;

// A name look-up on a thread of its own: getaddrinfo cannot be interrupted,
// so the asker waits on `doneFd` with its time-out and its cancel, and when
// it gives up first the late answer is freed by whoever lets go last.
struct Lookup {
  std::string host;
  std::string service;
  int doneFd = -1;
  std::mutex mutex;
  // Stays EAI_AGAIN until the thread stores its answer under `mutex`.
  int result = EAI_AGAIN;
  addrinfo* list = nullptr;

  // Runs on whichever side drops the last shared_ptr, so a list the asker never took is freed
  // here, after the thread's last write.
  ~Lookup() {
    if (list) freeaddrinfo(list);
    if (doneFd >= 0) ::close(doneFd);
  }
};

// Any address family, TCP streams only; `flags` chooses between a literal-only parse and a full
// look-up.
addrinfo Hints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  return hints;
}

// Only running out of memory is kept apart; every other getaddrinfo failure reads as an unresolved
// name.
unsigned LookupError(int gai) { return gai == EAI_MEMORY ? kErrNotEnoughMemory : kErrNameNotResolved; }

// Whole milliseconds left, clamped at 0; a deadline 1500.7 ms away gives 1500.
int Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Runs from the stop callback, possibly on the thread that requests the stop; the write makes
// wakeFd_ readable, so a poll in WaitFor returns.
void TcpStream::Wake::operator()() const { (void)::eventfd_write(fd, 1); }

TcpStream::TcpStream(std::stop_token cancel) : cancel_(std::move(cancel)) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // When eventfd fails no callback is registered, and WaitFor then returns kErrInternal, so this
  // stream cannot wait at all.
  if (wakeFd_ >= 0) onCancel_.emplace(cancel_, Wake{wakeFd_});
}

TcpStream::~TcpStream() {
  onCancel_.reset();  // before the descriptor it writes to goes
  if (socket_ >= 0) ::close(socket_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// A timeoutMs of 0 or less waits without limit. The counter on wakeFd_ is never read back, so once
// a stop is requested every later poll returns at once and the stop_requested checks end the call.
unsigned TcpStream::WaitFor(int fd, short events, int timeoutMs) {
  if (wakeFd_ < 0) return kErrInternal;
  const bool limited = timeoutMs > 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  while (true) {
    if (cancel_.stop_requested()) return kErrOperationCancelled;
    pollfd fds[2] = {{fd, events, 0}, {wakeFd_, POLLIN, 0}};
    // Remaining may give 0, which makes poll return at once; the deadline check below then reports
    // the time-out.
    const int n = ::poll(fds, 2, limited ? Remaining(deadline) : -1);
    // EINTR goes round the loop again with the same deadline.
    if (n < 0 && errno != EINTR) return kErrInternal;
    if (cancel_.stop_requested()) return kErrOperationCancelled;
    // Errors and hang-ups count as ready: the next call reports them.
    if (n > 0 && fds[0].revents != 0) return 0;
    if (limited && Clock::now() >= deadline) return kErrTimeout;
  }
}

unsigned TcpStream::Resolve(const std::string& name, std::uint16_t port, int timeoutMs, addrinfo*& list) {
  list = nullptr;
  std::string host = name;
  // "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string service = std::to_string(port);
  // Address literals need no look-up and no thread.
  addrinfo hints = Hints(AI_NUMERICHOST | AI_NUMERICSERV);
  // AI_NUMERICHOST makes this fail quickly for names, without any network traffic.
  const int literal = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (literal == 0) return 0;
  if (literal == EAI_MEMORY) return kErrNotEnoughMemory;
  // `name` is not empty here, because Open rejects an empty host.
  if (name.front() == '[') return kErrNameNotResolved;  // brackets hold only addresses

  // The lambda holds its own copy of the shared_ptr, so the Lookup lives on after a time-out or
  // cancel returns from here.
  auto lookup = std::make_shared<Lookup>();
  lookup->host = std::move(host);
  lookup->service = service;
  lookup->doneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (lookup->doneFd < 0) return kErrInternal;
  try {
    std::thread([lookup] {
      addrinfo hints = Hints(AI_NUMERICSERV);
      addrinfo* found = nullptr;
      const int result = ::getaddrinfo(lookup->host.c_str(), lookup->service.c_str(), &hints, &found);
      {
        const std::lock_guard lock(lookup->mutex);
        lookup->result = result;
        lookup->list = found;
      }
      (void)::eventfd_write(lookup->doneFd, 1);
    }).detach();
  } catch (const std::system_error&) {
    // The thread could not be started; this function held the only reference, so the Lookup is
    // freed.
    return kErrInternal;
  }
  // On a time-out or cancel the thread keeps running, and its late answer is freed with the
  // Lookup.
  if (const unsigned e = WaitFor(lookup->doneFd, POLLIN, timeoutMs)) return e;
  const std::lock_guard lock(lookup->mutex);
  if (lookup->result != 0) return LookupError(lookup->result);
  list = lookup->list;
  // Nulling the field hands the list to the caller, so the Lookup's destructor does not free it.
  lookup->list = nullptr;
  // A success that still yields an empty list counts as an unresolved name.
  return list ? 0 : kErrNameNotResolved;
}

unsigned TcpStream::Open(const std::string& host, std::uint16_t port, int resolveMs, int connectMs) {
  // A stream opens only once.
  if (socket_ >= 0 || host.empty()) return kErrInvalidParameter;
  if (cancel_.stop_requested()) return kErrOperationCancelled;
  addrinfo* list = nullptr;
  if (const unsigned e = Resolve(host, port, resolveMs, list)) return e;
  // Frees the list on every return path, success included; only connect needs the addresses.
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, &freeaddrinfo);
  const bool limited = connectMs > 0;
  // One deadline covers all addresses: with connectMs 3000 and a first address that hangs for 3000
  // ms, Open returns kErrTimeout without trying the rest.
  const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? connectMs : 0);
  for (const addrinfo* a = list; a; a = a->ai_next) {
    // Non-blocking, so connect returns EINPROGRESS and the wait for it stays bounded and
    // cancellable.
    const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) continue;
    int error = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        const int left = limited ? Remaining(deadline) : 0;
        if (limited && left == 0) {
          ::close(fd);
          return kErrTimeout;
        }
        // A time-out or cancel here ends the whole Open rather than moving on to the next address;
        // `left` is 0 when there is no limit.
        if (const unsigned e = WaitFor(fd, POLLOUT, limited ? left : 0)) {
          ::close(fd);
          return e;
        }
        socklen_t size = sizeof error;
        // POLLOUT also comes when the connect fails; SO_ERROR holds its real outcome.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      }
    }
    // Any other error, such as a refusal, closes this socket and tries the next address.
    if (error == 0) {
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      socket_ = fd;
      return 0;
    }
    ::close(fd);
  }
  return kErrCannotConnect;
}

// MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE, and that ends up as
// kErrConnectionError. Each wait gets the full timeoutMs anew.
unsigned TcpStream::SendAll(std::string_view data, int timeoutMs) {
  if (socket_ < 0) return kErrInvalidParameter;
  while (!data.empty()) {
    if (cancel_.stop_requested()) return kErrOperationCancelled;
    const ssize_t n = ::send(socket_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (const unsigned e = WaitFor(socket_, POLLOUT, timeoutMs)) return e;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return kErrConnectionError;
    }
  }
  return 0;
}

unsigned TcpStream::Receive(char* buffer, std::size_t capacity, std::size_t& got, int timeoutMs) {
  got = 0;
  if (socket_ < 0) return kErrInvalidParameter;
  while (true) {
    if (cancel_.stop_requested()) return kErrOperationCancelled;
    // One successful recv returns, so `got` may be smaller than `capacity`.
    const ssize_t n = ::recv(socket_, buffer, capacity, 0);
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (const unsigned e = WaitFor(socket_, POLLIN, timeoutMs)) return e;
    } else if (errno != EINTR) {
      return kErrConnectionError;
    }
  }
}

}  // namespace mv::http
