/*
 * Runs an absolute-path program through posix_spawn with standard input on /dev/null and both
 * output streams on one close-on-exec pipe, in a new process group that the child leads.
 * ChildProcess owns the pid and the read end of that pipe. ReadLine buffers what arrives and hands
 * it out a line at a time. TryWait and Wait reap the child into status_, then send SIGTERM to the
 * rest of its group; once status_ is set, SignalGroup sends nothing. RunToEnd combines these: it
 * reads with short timeouts, checks for exit, and kills the group when the time limit passes.
 */
#include "platform/linux/ppp_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace mv::platform::ppp {
namespace {

// Longest line ReadLine returns; a run of output with no newline is handed out in pieces of this
// size.
constexpr std::size_t kMaxLine = 4096;

// Turns a waitpid status into the exit code when the child exited, otherwise the negated signal: a
// child killed by SIGKILL (9) gives -9.
int StatusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw); }

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv) {
  // posix_spawn does no PATH search, so only an absolute path is accepted; an empty argv or empty
  // program gives nullptr.
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return nullptr;
  int pipefd[2];
  // O_CLOEXEC keeps both ends out of other programs this process starts; the child still gets the
  // write end because the dup2 copies on descriptors 1 and 2 do not keep the close-on-exec flag.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return nullptr;
  std::vector<char*> args;
  // The c_str pointers stay valid only while argv lives, which covers the posix_spawn call below.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  // Nothing else of ours leaks into the dialling programs.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with nothing blocked and every signal at its default action, whatever this
  // process has set; process group 0 makes it leader of a new group, so -pid_ names that group for
  // kill.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  // The parent's write end is already closed here, which ReadLine needs to see end of file once
  // the child and everything it started have closed theirs; on spawn failure the read end is
  // closed too.
  if (rc != 0) {
    ::close(pipefd[0]);
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pipefd[0]));
}

ChildProcess::~ChildProcess() {
  // An unset status_ means the child may still run: kill the group, then reap it so no zombie is
  // left.
  if (!status_) {
    SignalGroup(SIGKILL);
    Wait();
  }
  ::close(fd_);
}

ChildProcess::Read ChildProcess::ReadLine(std::string& line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto nl = buffer_.find('\n');
    // A line is ready when a newline is buffered, when kMaxLine bytes came without one, or at end
    // of file with a partial line left.
    if (nl != std::string::npos || buffer_.size() >= kMaxLine || (eof_ && !buffer_.empty())) {
      // Example: buffer "abc\r\ndef" gives nl = 4, line "abc\r" and then "abc"; five bytes are
      // erased, leaving "def".
      const std::size_t n = nl != std::string::npos ? nl : std::min(buffer_.size(), kMaxLine);
      line.assign(buffer_, 0, n);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      buffer_.erase(0, nl != std::string::npos ? n + 1 : n);
      return Read::Line;
    }
    // End is returned only once the buffer is drained, so the last partial line still comes out as
    // a Line first.
    if (eof_) return Read::End;
    // The remaining time is recomputed on each pass, so `timeout` bounds the whole call across
    // partial reads and EINTR retries.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Read::Timeout;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // Any other poll error is treated as end of output, so the next pass drains the buffer and
    // returns End.
    if (ready < 0) {
      eof_ = true;
      continue;
    }
    if (ready == 0) return Read::Timeout;
    char chunk[1024];
    const ssize_t n = ::read(fd_, chunk, sizeof(chunk));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A read of 0 means every write end is closed; read errors other than EINTR and EAGAIN also
    // end reading.
    if (n <= 0) eof_ = true;
    else buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void ChildProcess::SignalGroup(int sig) {
  if (!status_) ::kill(-pid_, sig);
}

std::optional<int> ChildProcess::TryWait() {
  if (status_) return status_;
  int raw = 0;
  const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  // A return of 0 means the child is still running; on error status_ stays unset.
  if (r == pid_) {
    status_ = StatusOf(raw);
    // Whatever the child left running in its group goes with it.
    ::kill(-pid_, SIGTERM);
  }
  return status_;
}

int ChildProcess::Wait() {
  while (!status_) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, 0);
    if (r == pid_) {
      status_ = StatusOf(raw);
      ::kill(-pid_, SIGTERM);
    } else if (r < 0 && errno != EINTR) {
      // Without this, a waitpid that keeps failing (no such child, for instance) would loop
      // forever; the child is then recorded as killed.
      status_ = -SIGKILL;
    }
  }
  return *status_;
}

std::optional<int> RunToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  auto child = ChildProcess::Start(argv);
  if (!child) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto r = child->ReadLine(line, std::chrono::milliseconds(100));
    // Exit is checked after every read, so it is noticed within about 100 ms even while output
    // continues; lines are read only so the pipe cannot fill and block the child.
    if (auto done = child->TryWait()) return done;
    // After end of output ReadLine returns at once, so this short sleep keeps the loop from
    // spinning until the child can be reaped.
    if (r == ChildProcess::Read::End) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Past the limit the whole group is killed and reaped, and the result is nullopt rather than a
  // status.
  child->SignalGroup(SIGKILL);
  child->Wait();
  return std::nullopt;
}

}  // namespace mv::platform::ppp
