#include "platform/console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace mv::platform {

bool IsTerminal(StdStream stream) {
  const int fd = stream == StdStream::kIn ? STDIN_FILENO : stream == StdStream::kOut ? STDOUT_FILENO : STDERR_FILENO;
  return ::isatty(fd) == 1;
}

std::optional<std::string> ReadTerminalLine(std::string_view prompt, bool hidden, int cancelFd) {
  if (::isatty(STDIN_FILENO) != 1) return std::nullopt;
  termios saved{};
  const bool haveSaved = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (hidden) {
    if (!haveSaved) return std::nullopt;
    termios quiet = saved;
    // The line feed still shows, so the next output starts on a line of its own.
    quiet.c_lflag = (quiet.c_lflag & ~static_cast<tcflag_t>(ECHO)) | ECHONL;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return std::nullopt;
  }
  (void)!::write(STDERR_FILENO, prompt.data(), prompt.size());

  // Canonical mode: the terminal hands the line over whole, once it ends.
  std::optional<std::string> line = std::string();
  for (bool done = false; !done;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    const int ready = ::poll(fds, cancelFd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      line.reset();
      break;
    }
    if (cancelFd >= 0 && (fds[1].revents & POLLIN)) {
      line.reset();
      break;
    }
    char buf[256];
    const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The end of the input: a line without its line feed still counts.
      if (line->empty()) line.reset();
      break;
    }
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] == '\n') {
        done = true;
        break;
      }
      *line += buf[i];
    }
  }
  if (hidden) {
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // Cut short: the line feed the echo would have shown.
    if (!line) (void)!::write(STDERR_FILENO, "\n", 1);
  }
  if (line && !line->empty() && line->back() == '\r') line->pop_back();
  return line;
}

std::string LocalTimeText(std::int64_t secondsSince1970) {
  const std::time_t t = static_cast<std::time_t>(secondsSince1970);
  std::tm local{};
  if (!::localtime_r(&t, &local)) return {};
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

}  // namespace mv::platform
