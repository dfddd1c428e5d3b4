#include "platform/process.h"

#include <filesystem>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/child_environment.h"
#include "platform/local_socket.h"

namespace mv::platform {

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.Release();
  }
  return *this;
}

void FileHandle::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool CreatePipe(PipePair& pipe, int* error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (error) *error = errno;
    return false;
  }
  pipe.read = FileHandle(fds[0]);
  pipe.write = FileHandle(fds[1]);
  return true;
}

// ---------------------------------------------------------------- PipeReader

PipeReader::PipeReader(FileHandle end) : end_(std::move(end)) {}

PipeStatus PipeReader::Fill(bool block) {
  if (!end_.Valid()) return PipeStatus::kFailed;
  if (ended_) return PipeStatus::kBrokenPipe;
  if (error_) return PipeStatus::kFailed;
  pollfd p{end_.Get(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, block ? -1 : 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error_ = errno;
    return PipeStatus::kFailed;
  }
  if (n == 0) return PipeStatus::kOk;
  if (p.revents & POLLNVAL) {
    error_ = EBADF;
    return PipeStatus::kFailed;
  }
  char chunk[4096];
  ssize_t got;
  do {
    got = ::read(end_.Get(), chunk, sizeof chunk);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN) return PipeStatus::kOk;
    error_ = errno;
    return PipeStatus::kFailed;
  }
  if (got == 0) {
    ended_ = true;
    return PipeStatus::kBrokenPipe;
  }
  buffer_.append(chunk, static_cast<std::size_t>(got));
  return PipeStatus::kOk;
}

PipeStatus PipeReader::Peek(char* out, std::size_t size, std::size_t& got) {
  got = 0;
  // Take in everything the pipe holds right now (up to what was asked for).
  while (buffer_.size() < size) {
    const std::size_t before = buffer_.size();
    if (Fill(false) != PipeStatus::kOk || buffer_.size() == before) break;
  }
  if (buffer_.empty()) {
    if (!end_.Valid() || error_) return PipeStatus::kFailed;
    if (ended_) return PipeStatus::kBrokenPipe;
    return PipeStatus::kOk;
  }
  got = std::min(size, buffer_.size());
  std::memcpy(out, buffer_.data(), got);
  return PipeStatus::kOk;
}

PipeStatus PipeReader::Read(char* out, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    if (!buffer_.empty()) {
      const std::size_t take = std::min(size - got, buffer_.size());
      std::memcpy(out + got, buffer_.data(), take);
      buffer_.erase(0, take);
      got += take;
      continue;
    }
    const PipeStatus s = Fill(true);
    if (s != PipeStatus::kOk) return s;
  }
  return PipeStatus::kOk;
}

bool PipeReader::WaitReadable(std::chrono::milliseconds timeout) {
  if (!buffer_.empty() || ended_ || error_ || !end_.Valid()) return true;
  pollfd p{end_.Get(), POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  return n != 0;  // ready, hung up, or a failure the next Peek reports
}

void PipeReader::WaitForMore(std::chrono::milliseconds timeout) {
  if (ended_ || error_ || !end_.Valid()) return;
  pollfd p{end_.Get(), POLLIN, 0};
  (void)::poll(&p, 1, static_cast<int>(timeout.count()));
}

void PipeReader::Close() {
  end_.Close();
  buffer_.clear();
}

// ------------------------------------------------------------------ WakeUp

WakeUp::WakeUp() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeUp::~WakeUp() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeUp::Raise() {
  const std::uint64_t one = 1;
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

void WakeUp::Clear() {
  std::uint64_t count;
  if (fd_ >= 0) (void)!::read(fd_, &count, sizeof count);
}

void WaitForAny(PipeReader* pipe, LocalSocket* socket, WakeUp* wake,
                std::chrono::milliseconds timeout) {
  pollfd fds[3];
  nfds_t n = 0;
  if (pipe) {
    // Bytes already taken in, or an end already seen, need no wait.
    if (!pipe->buffer_.empty() || pipe->ended_ || pipe->error_ || !pipe->end_.Valid()) return;
    fds[n++] = {pipe->end_.Get(), POLLIN, 0};
  }
  if (socket) {
    const int fd = socket->fd_.load();
    if (fd < 0) return;  // closed: the next receive says so at once
    fds[n++] = {fd, POLLIN, 0};
  }
  if (wake && wake->fd_ >= 0) fds[n++] = {wake->fd_, POLLIN, 0};
  const int ms = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
  if (n == 0) {
    if (ms > 0) std::this_thread::sleep_for(timeout);
    return;
  }
  while (::poll(fds, n, ms) < 0 && errno == EINTR) {
  }
}

bool WriteAll(int fd, std::string_view bytes) {
  // A reader that has gone away must fail the write, not kill the program:
  // hold SIGPIPE back on this thread and swallow the one the write raises.
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  bool ok = true;
  bool broke = false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      broke = errno == EPIPE;
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (broke && !wasPending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
  return ok;
}

// ------------------------------------------------------------------ Process

namespace {

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

class LinuxProcess final : public Process {
 public:
  // The descriptor is taken while the child cannot have been reaped yet, so
  // it names this child and no other.
  explicit LinuxProcess(pid_t pid)
      : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

  ~LinuxProcess() override {
    if (pidfd_ >= 0) ::close(pidfd_);
    if (TryExitCode()) return;
    // Still running: let it run on and reap it when it ends.
    std::thread([pid = pid_] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }

  pid_t Pid() const override { return pid_; }

  std::optional<int> TryExitCode() override {
    std::lock_guard lock(mutex_);
    if (reaped_) return code_;
    int status;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      code_ = ExitCodeOf(status);
      return code_;
    }
    if (r < 0 && errno == ECHILD) {  // reaped elsewhere; nothing more to learn
      reaped_ = true;
      code_ = -1;
      return code_;
    }
    return std::nullopt;
  }

  int Wait() override {
    // Wait without reaping, so that the id stays ours (and Terminate stays
    // safe) until the lock is held for the reap.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    if (!reaped_) {
      int status;
      pid_t r;
      while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      code_ = r == pid_ ? ExitCodeOf(status) : -1;
    }
    return code_;
  }

  std::optional<int> WaitFor(std::chrono::milliseconds timeout) override {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto code = TryExitCode()) return code;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (pidfd_ >= 0) {
        // Readable once the child has ended.
        pollfd pfd{pidfd_, POLLIN, 0};
        const int ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
        if (::poll(&pfd, 1, ms) < 0 && errno != EINTR) return TryExitCode();
      } else {
        // A kernel without process descriptors: looked at now and then.
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(2)));
      }
    }
  }

  bool Terminate() override { return Signal(SIGKILL); }
  bool Stop() override { return Signal(SIGTERM); }

 private:
  // Only while the child is not reaped: its id cannot have been reused.
  bool Signal(int signal) {
    std::lock_guard lock(mutex_);
    if (reaped_) return false;
    return ::kill(pid_, signal) == 0;
  }

  const pid_t pid_;
  const int pidfd_;  // -1: the kernel gave none
  std::mutex mutex_;
  bool reaped_ = false;
  int code_ = -1;
};

// Everything the child needs, made before the fork: after it, in a process
// with other threads, the child may only make calls that are safe there.
struct ChildPlan {
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* program;
  const char* workingDir;  // null: stay
  int fds[3];
  pid_t parent;
};

[[noreturn]] void RunChild(const ChildPlan& plan, int errorPipe) {
  auto fail = [errorPipe](int error) {
    (void)!::write(errorPipe, &error, sizeof error);
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
  // The starter may have gone between the fork and the line above.
  if (::getppid() != plan.parent) ::_exit(1);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Out of the way of the standard numbers first, then into place.
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    if (plan.fds[i] >= 0) {
      moved[i] = ::fcntl(plan.fds[i], F_DUPFD_CLOEXEC, 3);
    } else {
      moved[i] = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    }
    if (moved[i] < 0) fail(errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(moved[i], i) < 0) fail(errno);
  }
  // Everything else goes at the exec (the error pipe included).
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);
  if (plan.workingDir && ::chdir(plan.workingDir) != 0) fail(errno);
  ::execve(plan.program, plan.argv.data(), plan.envp.data());
  fail(errno);
  ::_exit(127);
}

// A bound child runs in the starter's memory until its exec, as the ones of
// posix_spawn do: no copy of the address space to make and, at the exec, to
// tear down again (together a millisecond or two in the service). The
// sanitizers keep state in that memory which the child's calls would change
// under the starter; built with one, the child is a plain fork.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MV_SHARED_CHILD 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MV_SHARED_CHILD 0
#endif
#endif
#ifndef MV_SHARED_CHILD
#define MV_SHARED_CHILD 1
#endif

#if MV_SHARED_CHILD
struct SharedChildStart {
  const ChildPlan* plan;
  int errorPipe;
};

int SharedChildMain(void* start) {
  const auto* s = static_cast<const SharedChildStart*>(start);
  RunChild(*s->plan, s->errorPipe);
}
#endif

// Starts RunChild; the starter goes on once the child has made its exec or
// has left. -1 with errno when no child could be made.
pid_t StartChild(const ChildPlan& plan, int errorPipe) {
#if MV_SHARED_CHILD
  constexpr std::size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // Its lowest page stays out of reach: an overflow faults instead of
  // writing into whatever lies below.
  if (::mprotect(stack, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE) != 0) {
    const int e = errno;
    ::munmap(stack, kStack);
    errno = e;
    return -1;
  }
  // No handler of ours may run in the child while it shares our memory: it
  // starts with every signal blocked and sets its own before it lets them in.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  SharedChildStart start{&plan, errorPipe};
  const pid_t pid =
      ::clone(SharedChildMain, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int cloneError = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  errno = cloneError;
  return pid;
#else
  const pid_t pid = ::fork();
  if (pid == 0) RunChild(plan, errorPipe);
  return pid;
#endif
}

class SystemLauncher final : public ProcessLauncher {
 public:
  std::unique_ptr<Process> Start(const LaunchOptions& launch, int& error) override {
    if (launch.argv.empty() || launch.program.empty()) {
      error = EINVAL;
      return nullptr;
    }
    if (launch.dieWithParent) return StartBound(launch, error);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int fds[3] = {launch.stdinFd, launch.stdoutFd, launch.stderrFd};
    for (int target = 0; target < 3; ++target) {
      if (fds[target] >= 0) {
        posix_spawn_file_actions_adddup2(&actions, fds[target], target);
      } else {
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                         target == 0 ? O_RDONLY : O_WRONLY, 0);
      }
    }
    // Descriptors opened elsewhere without close-on-exec stay with us.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!launch.workingDir.empty())
      posix_spawn_file_actions_addchdir_np(&actions, launch.workingDir.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The service gives its children an environment of its own; anyone
    // else passes on its own, less what is meant for this program alone.
    std::vector<std::string> environment = launch.environment ? *launch.environment : ChildEnvironment();
    std::vector<char*> envp = EnvironmentPointers(environment);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, launch.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      error = rc;
      return nullptr;
    }
    error = 0;
    return std::make_unique<LinuxProcess>(pid);
  }

 private:
  // posix_spawn cannot ask for the parent's death signal: a fork of our own.
  static std::unique_ptr<Process> StartBound(const LaunchOptions& launch, int& error) {
    ChildPlan plan;
    for (const auto& a : launch.argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
    plan.argv.push_back(nullptr);
    std::vector<std::string> environment = launch.environment ? *launch.environment : ChildEnvironment();
    plan.envp = EnvironmentPointers(environment);
    plan.program = launch.program.c_str();
    plan.workingDir = launch.workingDir.empty() ? nullptr : launch.workingDir.c_str();
    plan.fds[0] = launch.stdinFd;
    plan.fds[1] = launch.stdoutFd;
    plan.fds[2] = launch.stderrFd;
    plan.parent = ::getpid();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      error = errno;
      return nullptr;
    }
    const pid_t pid = StartChild(plan, report[1]);
    const int startError = errno;
    ::close(report[1]);
    if (pid < 0) {
      error = startError;
      ::close(report[0]);
      return nullptr;
    }
    int childError = 0;
    ssize_t got;
    do {
      got = ::read(report[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof childError)) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      error = childError;
      return nullptr;
    }
    error = 0;
    return std::make_unique<LinuxProcess>(pid);
  }
};

}  // namespace

std::shared_ptr<ProcessLauncher> MakeSystemLauncher() { return std::make_shared<SystemLauncher>(); }

// Only the folder: nothing here is found through the system's own folders.
std::string ProgramInFolder(const std::string& folder, const std::string& word) {
  const std::filesystem::path first(word);
  return (first.is_absolute() ? first : std::filesystem::path(folder) / first).string();
}

}  // namespace mv::platform
