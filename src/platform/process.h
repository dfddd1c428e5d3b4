#pragma once
// Child processes and anonymous pipes.
//
// A child is started without a shell, with its working directory set for the
// child only: the parent's current directory never changes, because other
// threads resolve relative paths at the same time. Every descriptor this
// layer opens is close-on-exec; a child receives exactly the three standard
// handles it is given.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::platform {

class LocalSocket;
class WakeUp;
class PipeReader;
// Waits until one of the given things has something for its reader: the
// pipe bytes to peek (or its writer gone), the socket bytes (or its peer
// gone), the wake-up raised. Null ones are left out; a negative timeout waits
// without limit. Returns at once when one is ready already.
void WaitForAny(PipeReader* pipe, LocalSocket* socket, WakeUp* wake,
                std::chrono::milliseconds timeout);

// One end of a pipe (or any descriptor); closed when it goes out of scope.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { Close(); }
  FileHandle(FileHandle&& o) noexcept : fd_(o.Release()) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close();

 private:
  int fd_ = -1;
};

struct PipePair {
  FileHandle read;
  FileHandle write;
};

// Creates an anonymous pipe, both ends close-on-exec. On failure returns
// false and sets `error` to the system's error number.
[[nodiscard]] bool CreatePipe(PipePair& pipe, int* error = nullptr);

enum class PipeStatus {
  kOk,
  kBrokenPipe,  // the writer is gone and nothing is left to read
  kFailed,      // any other failure (bad descriptor, I/O error)
};

// The reading end of a pipe, with a buffer so that bytes can be looked at
// before they are taken. Bytes the writer wrote before it went away are still
// delivered; only then does the reader report a broken pipe.
class PipeReader {
 public:
  explicit PipeReader(FileHandle end);
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Copies up to `size` bytes that are available now into `out` without
  // taking them; `got` may be 0. Never blocks.
  [[nodiscard]] PipeStatus Peek(char* out, std::size_t size, std::size_t& got);
  // Takes exactly `size` bytes, waiting for them. When the writer goes away
  // first, `got` says how many were taken and the result is kBrokenPipe.
  [[nodiscard]] PipeStatus Read(char* out, std::size_t size, std::size_t& got);
  // Waits up to `timeout` until bytes are available or the writer is gone.
  // True when a Peek would now return something or fail.
  bool WaitReadable(std::chrono::milliseconds timeout);
  // Waits up to `timeout` for bytes beyond those already buffered (or the
  // writer's end), for a reader that needs more than it has.
  void WaitForMore(std::chrono::milliseconds timeout);
  void Close();
  bool Valid() const { return end_.Valid(); }
  // True once the writer has gone: what is buffered is all there will be.
  bool WriterGone() const { return ended_; }

 private:
  // Moves whatever the pipe holds now into the buffer; with `block`, waits
  // for at least one byte or the end.
  PipeStatus Fill(bool block);
  friend void WaitForAny(PipeReader*, LocalSocket*, WakeUp*, std::chrono::milliseconds);

  FileHandle end_;
  std::string buffer_;
  bool ended_ = false;
  int error_ = 0;
};

// A flag one thread raises to wake another that waits in WaitForAny.
class WakeUp {
 public:
  WakeUp();
  ~WakeUp();
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;
  // Safe from any thread; never blocks.
  void Raise();
  // Lowers it again (for the thread that waits).
  void Clear();

 private:
  friend void WaitForAny(PipeReader*, LocalSocket*, WakeUp*, std::chrono::milliseconds);
  int fd_ = -1;
};

// Writes everything or fails (false with a broken pipe or another error).
[[nodiscard]] bool WriteAll(int fd, std::string_view bytes);

// A started child process. Destroying the object without having waited for
// the child lets it run on; it is reaped in the background when it ends.
class Process {
 public:
  virtual ~Process() = default;
  virtual pid_t Pid() const = 0;
  // The exit code once the child has ended (128 + signal number when a
  // signal ended it); nullopt while it runs. Never blocks.
  virtual std::optional<int> TryExitCode() = 0;
  // Waits for the end and returns the exit code as above.
  virtual int Wait() = 0;
  // Waits up to `timeout` for the end: the exit code as above, or nullopt
  // when the time ran out first. Woken by the end itself, not by polling.
  virtual std::optional<int> WaitFor(std::chrono::milliseconds timeout) = 0;
  // Ends the child at once (SIGKILL). False when it had already ended.
  virtual bool Terminate() = 0;
  // Asks the child to end (SIGTERM), giving it the chance to clean up; it
  // may take its time or refuse. False when it had already ended. Where the
  // system has no such request, the child is ended at once.
  virtual bool Stop() { return Terminate(); }
};

struct LaunchOptions {
  std::string program;              // path of the executable; no PATH search
  std::vector<std::string> argv;    // argv[0] included
  std::string workingDir;           // "" keeps the parent's directory
  int stdinFd = -1;                 // -1: /dev/null
  int stdoutFd = -1;
  int stderrFd = -1;
  // The child's whole environment ("NAME=value"); unset: the parent's.
  std::optional<std::vector<std::string>> environment;
  // The child is asked to end (SIGTERM) when the thread that started it
  // ends, however it ends: for a service whose children must not outlive
  // it. Start such children from a thread that lives as long as the process.
  bool dieWithParent = false;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts the child. nullptr when it could not be started; then `error`
  // holds the system's error number (ENOENT, EACCES, ...).
  virtual std::unique_ptr<Process> Start(const LaunchOptions& launch, int& error) = 0;
};

// The launcher of this system.
std::shared_ptr<ProcessLauncher> MakeSystemLauncher();

// The program a command's first word names when the command runs in
// `folder` (an absolute path): the file of that name there; where the system
// also looks in its own folders for a bare program name, there when the
// folder has no such file.
std::string ProgramInFolder(const std::string& folder, const std::string& word);

// Splits a command line into words at blanks and tabs; double quotes group
// blanks into a word and are removed. No other shell syntax is interpreted.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

}  // namespace mv::platform
