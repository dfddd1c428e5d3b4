#pragma once
// A dialling program run as a child: no shell, standard input from
// /dev/null, standard output and error into one pipe read line by line, in
// a process group of its own so that everything it starts can be stopped.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mv::platform::ppp {

class ChildProcess {
 public:
  // Starts argv[0] (an absolute path). Nullptr when it cannot be started.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv);
  ~ChildProcess();  // stops the group and reaps the child if still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  enum class Read { Line, Timeout, End };
  // Waits up to `timeout` for one line (without its line end).
  Read ReadLine(std::string& line, std::chrono::milliseconds timeout);

  // Sends a signal to the child's whole process group.
  void SignalGroup(int sig);
  // Reaps the child if it has ended: its exit status, or minus the signal.
  std::optional<int> TryWait();
  // Blocks until the child has ended.
  int Wait();

 private:
  ChildProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_;
  int fd_;
  std::string buffer_;
  bool eof_ = false;
  std::optional<int> status_;
};

// Runs a short command to its end (with a time limit); its exit status, or
// nullopt when it could not be run or had to be killed.
std::optional<int> RunToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace mv::platform::ppp
