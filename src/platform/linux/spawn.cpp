#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/child_environment.h"

namespace mv::proc {
namespace {

// What the children report through the status pipe.
struct Report {
  int isError;
  int value;  // the program's id, or an errno
};

// Only async-signal-safe calls in the children: the caller may have threads.
void Send(int fd, int isError, int value) {
  const Report r{isError, value};
  (void)!::write(fd, &r, sizeof r);
}

[[noreturn]] void Fail(int fd, int error) {
  Send(fd, 1, error);
  ::_exit(127);
}

bool ReadAll(int fd, void* out, std::size_t size) {
  auto* p = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int StartDetached(const std::string& program, const std::vector<std::string>& args, const std::string& workingDir,
                  pid_t* pidOut) {
  // Everything the children need is prepared before forking.
  std::vector<std::string> strings;
  strings.push_back(program);
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const char* dir = workingDir.empty() ? "." : workingDir.c_str();
  std::vector<std::string> environment = platform::ChildEnvironment();
  std::vector<char*> envp = platform::EnvironmentPointers(environment);

  int pipeFd[2];
  if (::pipe2(pipeFd, O_CLOEXEC) != 0) return errno;
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int e = errno;
    ::close(pipeFd[0]);
    ::close(pipeFd[1]);
    return e;
  }
  if (middle == 0) {
    // The middle child starts a session of its own and leaves at once, so
    // the program is adopted by init and never becomes our zombie.
    ::close(pipeFd[0]);
    ::setsid();
    const pid_t child = ::fork();
    if (child < 0) Fail(pipeFd[1], errno);
    if (child == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
      if (::chdir(dir) != 0) Fail(pipeFd[1], errno);
      const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) Fail(pipeFd[1], errno);
      // Nothing else of ours reaches the program; the status pipe closes on exec.
      if (pipeFd[1] > 3) ::close_range(3, static_cast<unsigned>(pipeFd[1]) - 1, 0);
      ::close_range(static_cast<unsigned>(pipeFd[1]) + 1, UINT_MAX, 0);
      ::execve(argv[0], argv.data(), envp.data());
      Fail(pipeFd[1], errno);
    }
    Send(pipeFd[1], 0, static_cast<int>(child));
    ::_exit(0);
  }
  ::close(pipeFd[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // First the program's id (or the middle child's failure), then either
  // the end of the pipe (the program runs) or the reason it could not start.
  Report first{}, second{};
  int error = 0;
  if (!ReadAll(pipeFd[0], &first, sizeof first)) error = ECHILD;
  else if (first.isError) error = first.value;
  else if (ReadAll(pipeFd[0], &second, sizeof second)) error = second.value;
  ::close(pipeFd[0]);
  if (error == 0 && pidOut) *pidOut = static_cast<pid_t>(first.value);
  return error;
}

}  // namespace mv::proc
