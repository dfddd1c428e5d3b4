/*
 * Turns SIGTERM, SIGINT and SIGHUP into bytes on a non-blocking pipe, so they can be handled
 * outside signal context. Catch installs the handler, which writes the signal number through
 * writeEnd; Take reads one number back; the destructor restores the default actions.
 */
#include "platform/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace mv::platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
std::atomic<int> writeEnd{-1};

void OnSignal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  const int fd = writeEnd.load();
  // The pipe is non-blocking, so when it is full the byte is dropped instead of blocking the
  // handler.
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

std::unique_ptr<TerminationSignals> TerminationSignals::Catch() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  writeEnd = fds[1];
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : kSignals) ::sigaction(signal, &action, nullptr);
  return std::unique_ptr<TerminationSignals>(new TerminationSignals(fds[0], fds[1]));
}

TerminationSignals::~TerminationSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (const int signal : kSignals) ::sigaction(signal, &action, nullptr);
  // Cleared after the defaults are back and before the close, so the handler never writes to a
  // closed descriptor.
  writeEnd = -1;
  ::close(read_);
  ::close(write_);
}

int TerminationSignals::Take() {
  unsigned char byte = 0;
  // Gives 0 when nothing is pending, because the read end does not block.
  return ::read(read_, &byte, 1) == 1 ? byte : 0;
}

}  // namespace mv::platform
