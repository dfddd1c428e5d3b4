#pragma once
// A child process of a lab test whose standard output is taken line by line
// and whose standard input the test writes to: the service's peers and the
// leak lab's front end are driven this way.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace mv::lab {

class LineChild {
 public:
  // argv[0] is the program's path; `errors`, when given, receives its
  // standard error (appended).
  explicit LineChild(std::vector<std::string> argv, const std::filesystem::path& errors = {}) {
    platform::PipePair in, out;
    if (!platform::CreatePipe(in) || !platform::CreatePipe(out)) return;
    platform::LaunchOptions launch;
    launch.program = argv.front();
    launch.argv = std::move(argv);
    launch.stdinFd = in.read.Get();
    launch.stdoutFd = out.write.Get();
    int fd = -1;
    if (!errors.empty()) {
      fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      launch.stderrFd = fd;
    }
    int error = 0;
    process_ = platform::MakeSystemLauncher()->Start(launch, error);
    if (fd >= 0) ::close(fd);
    in.read.Close();
    out.write.Close();
    input_ = std::move(in.write);
    reader_ = std::thread([this, end = std::move(out.read)]() mutable { ReadLines(std::move(end)); });
  }
  ~LineChild() {
    Kill();
    input_.Close();
    if (reader_.joinable()) reader_.join();
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  void Send(const std::string& line) { (void)platform::WriteAll(input_.Get(), line + "\n"); }
  // Ends its standard input and waits for its end (a peer then closes its
  // connection, as a window that is gone does).
  void Leave() {
    input_.Close();
    if (process_) process_->Wait();
  }
  void Kill(int signal = SIGKILL) {
    if (!process_ || process_->TryExitCode()) return;
    ::kill(process_->Pid(), signal);
    process_->Wait();
  }
  bool Running() { return process_ && !process_->TryExitCode(); }
  // The first line from now on (or waiting unread) that starts with
  // `prefix`; "" when none came in time or the output ended.
  std::string WaitFor(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    std::string found;
    changed_.wait_for(lock, timeout, [&] {
      for (; seen_ < lines_.size(); ++seen_) {
        if (lines_[seen_].rfind(prefix, 0) == 0) {
          found = lines_[seen_++];
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  std::size_t Count(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string All() {
    std::string all;
    for (const auto& l : Lines()) all += l + "\n";
    return all;
  }

 private:
  void ReadLines(platform::FileHandle end) {
    platform::PipeReader pipe(std::move(end));
    std::string pending;
    char buf[4096];
    for (;;) {
      pipe.WaitForMore(std::chrono::milliseconds(-1));
      std::size_t got = 0;
      if (pipe.Peek(buf, sizeof buf, got) != platform::PipeStatus::kOk || got == 0) {
        if (pipe.WriterGone()) break;
        continue;
      }
      if (pipe.Read(buf, got, got) != platform::PipeStatus::kOk) break;
      pending.append(buf, got);
      std::lock_guard lock(mutex_);
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  std::unique_ptr<platform::Process> process_;
  platform::FileHandle input_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::size_t seen_ = 0;
  bool ended_ = false;
};

}  // namespace mv::lab
