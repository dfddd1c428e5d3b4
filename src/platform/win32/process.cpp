// Child processes and anonymous pipes on Windows. Pipe ends are held as C
// runtime descriptors (the interface's int), each wrapping a kernel handle
// that is not inheritable; a child gets inheritable copies of exactly its
// three standard handles.
#include <winsock2.h>

#include "platform/process.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/local_socket.h"
#include "platform/win32/command_line.h"
#include "platform/win32/wide.h"

namespace mv::platform {
namespace {

// Descriptor -1 maps straight to INVALID_HANDLE_VALUE; other descriptors are looked up in the C
// runtime's table.
HANDLE OsHandle(int fd) { return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace

// The self-check keeps a self-move from closing the descriptor it would then keep. Otherwise the
// old descriptor is closed before the other's is taken.
FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.Release();
  }
  return *this;
}

// _close also closes the kernel handle the descriptor wraps. Resetting to -1 makes a second Close
// do nothing.
void FileHandle::Close() {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = -1;
}

bool CreatePipe(PipePair& pipe, int* error) {
  HANDLE r = nullptr, w = nullptr;
  // Null security attributes leave both ends uninheritable, and size 0 asks for the default
  // buffer.
  if (!::CreatePipe(&r, &w, nullptr, 0)) {
    if (error) *error = static_cast<int>(::GetLastError());
    return false;
  }
  const int rfd = ::_open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY | _O_BINARY);
  const int wfd = ::_open_osfhandle(reinterpret_cast<intptr_t>(w), _O_WRONLY | _O_BINARY);
  // Once converted, a descriptor owns its handle, so each end is released exactly once: by _close
  // if it was converted, by CloseHandle if not.
  if (rfd < 0 || wfd < 0) {
    if (rfd >= 0) ::_close(rfd); else ::CloseHandle(r);
    if (wfd >= 0) ::_close(wfd); else ::CloseHandle(w);
    if (error) *error = EMFILE;
    return false;
  }
  pipe.read = FileHandle(rfd);
  pipe.write = FileHandle(wfd);
  return true;
}

// ---------------------------------------------------------------- PipeReader

PipeReader::PipeReader(FileHandle end) : end_(std::move(end)) {}

// ended_ and error_ are sticky, so a pipe that broke or failed makes no further system calls. With
// nothing waiting, a non-blocking fill returns kOk at once.
PipeStatus PipeReader::Fill(bool block) {
  if (!end_.Valid()) return PipeStatus::kFailed;
  if (ended_) return PipeStatus::kBrokenPipe;
  if (error_) return PipeStatus::kFailed;
  const HANDLE h = OsHandle(end_.Get());
  DWORD available = 0;
  if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_BROKEN_PIPE) {
      ended_ = true;
      return PipeStatus::kBrokenPipe;
    }
    error_ = static_cast<int>(e);
    return PipeStatus::kFailed;
  }
  if (available == 0 && !block) return PipeStatus::kOk;
  char chunk[4096];
  // With data waiting, the read asks for no more than is there, so it returns at once: 10000
  // available reads 4096. With none, a blocking fill waits in ReadFile for whatever arrives next.
  const DWORD want = available == 0 ? sizeof chunk : std::min<DWORD>(available, sizeof chunk);
  DWORD got = 0;
  if (!::ReadFile(h, chunk, want, &got, nullptr)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_BROKEN_PIPE) {
      ended_ = true;
      return PipeStatus::kBrokenPipe;
    }
    error_ = static_cast<int>(e);
    return PipeStatus::kFailed;
  }
  buffer_.append(chunk, got);
  return PipeStatus::kOk;
}

// Fills without blocking until size bytes are buffered or a fill brings nothing, then copies
// without consuming. Buffered bytes come back with kOk even after the pipe ended; the end or a
// failure shows only once the buffer is empty. kOk with got 0 means nothing yet.
PipeStatus PipeReader::Peek(char* out, std::size_t size, std::size_t& got) {
  got = 0;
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

// Buffered bytes go first, then blocking fills run until size bytes are copied. On any other
// status, got still tells how many bytes were delivered and consumed.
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

// Anonymous pipes cannot be waited on: look with PeekNamedPipe, briefly
// sleeping in between.
bool PipeReader::WaitReadable(std::chrono::milliseconds timeout) {
  // True at once whenever a Read would not wait for data. A failing peek also counts, so the next
  // Fill reports the failure. Pauses run 1, 2, 4, 8, 16, then 20 ms, and the last one is cut to
  // the deadline.
  if (!buffer_.empty() || ended_ || error_ || !end_.Valid()) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(OsHandle(end_.Get()), nullptr, 0, nullptr, &available, nullptr) || available > 0)
      return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// Anonymous pipes cannot be waited on together with other things; so the
// pipe and the socket are looked at in turn with short pauses, and a lone
// wake-up is waited for directly.
void PipeReader::WaitForMore(std::chrono::milliseconds timeout) {
  // Unlike WaitReadable, it ignores buffered bytes and waits only for new pipe data, with pauses
  // capped at 10 ms. The caller learns the outcome from its next Fill.
  if (ended_ || error_ || !end_.Valid()) return;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(OsHandle(end_.Get()), nullptr, 0, nullptr, &available, nullptr) || available > 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}

// ------------------------------------------------------------------ WakeUp

// The descriptor slot holds a manual-reset event; kernel handle values fit
// in 32 bits on every Windows.
WakeUp::WakeUp()
    : fd_(static_cast<int>(reinterpret_cast<std::intptr_t>(::CreateEventW(nullptr, TRUE, FALSE, nullptr)))) {}

namespace {
// Undoes the constructor's cast. A failed CreateEventW stores 0, which every member below checks.
HANDLE EventOf(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }
}  // namespace

WakeUp::~WakeUp() {
  if (fd_ != 0) ::CloseHandle(EventOf(fd_));
}

// The event is manual-reset, so it stays signalled for every waiter until Clear.
void WakeUp::Raise() {
  if (fd_ != 0) ::SetEvent(EventOf(fd_));
}

void WakeUp::Clear() {
  if (fd_ != 0) ::ResetEvent(EventOf(fd_));
}

void WaitForAny(PipeReader* pipe, LocalSocket* socket, WakeUp* wake, std::chrono::milliseconds timeout) {
  // Returns at once when the pipe needs no waiting: it has buffered bytes, has ended, has failed
  // or has no descriptor.
  if (pipe && (!pipe->buffer_.empty() || pipe->ended_ || pipe->error_ || !pipe->end_.Valid())) return;
  HANDLE event = wake && wake->fd_ != 0 ? EventOf(wake->fd_) : nullptr;
  // With only the wake-up to watch, the event is waited on directly and a negative timeout waits
  // forever. Without an event, the call just sleeps.
  if (!pipe && !socket) {
    if (event) ::WaitForSingleObject(event, timeout.count() < 0 ? INFINITE : static_cast<DWORD>(timeout.count()));
    else if (timeout.count() > 0) std::this_thread::sleep_for(timeout);
    return;
  }
  // Each round looks at the pipe, the socket and the event without waiting, then pauses 1, 2, 4,
  // 8, then 10 ms. A negative timeout never reaches a deadline.
  const bool forever = timeout.count() < 0;
  const auto deadline = std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (pipe) {
      DWORD available = 0;
      if (!::PeekNamedPipe(OsHandle(pipe->end_.Get()), nullptr, 0, nullptr, &available, nullptr) || available > 0)
        return;
    }
    if (socket) {
      const int fd = socket->fd_.load();
      if (fd < 0) return;  // closed: the next receive says so at once
      fd_set set;
      FD_ZERO(&set);
      FD_SET(static_cast<SOCKET>(static_cast<unsigned>(fd)), &set);
      timeval zero{0, 0};
      // An error from select also ends the wait, leaving the next receive to report it.
      if (::select(0, &set, nullptr, nullptr, &zero) != 0) return;
    }
    // Nothing here resets the event, so once raised it ends every wait until Clear is called.
    if (event && ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0) return;
    auto wait = std::chrono::steady_clock::duration(pause);
    if (!forever) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return;
      wait = std::min(wait, deadline - now);
    }
    // Pausing on the event lets Raise end the pause early. Rounding up keeps a remainder such as
    // 0.3 ms from becoming a spinning 0 ms wait.
    if (event) ::WaitForSingleObject(event, static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    else std::this_thread::sleep_for(wait);
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}

// Buffered bytes are dropped too; with the end closed, Fill reports kFailed from then on.
void PipeReader::Close() {
  end_.Close();
  buffer_.clear();
}

// Blocking writes of at most 1 MiB each, repeated until WriteFile has taken every byte. A failure
// returns false after the earlier bytes were already written.
bool WriteAll(int fd, std::string_view bytes) {
  const HANDLE h = OsHandle(fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  while (!bytes.empty()) {
    DWORD wrote = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!::WriteFile(h, bytes.data(), want, &wrote, nullptr)) return false;
    bytes.remove_prefix(wrote);
  }
  return true;
}

// ------------------------------------------------------------------ Process

namespace {

// An exit code is read only after a wait shows the process handle signalled, so it is the final
// code rather than the still-running value.
class WinProcess final : public Process {
 public:
  WinProcess(win32::Handle process, DWORD pid) : process_(std::move(process)), pid_(pid) {}

  pid_t Pid() const override { return static_cast<pid_t>(pid_); }

  std::optional<int> TryExitCode() override {
    if (::WaitForSingleObject(process_.Get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    return Code();
  }

  int Wait() override {
    ::WaitForSingleObject(process_.Get(), INFINITE);
    return Code();
  }

  std::optional<int> WaitFor(std::chrono::milliseconds timeout) override {
    // A negative timeout polls with 0 ms. A long one stops just below INFINITE, so a finite
    // timeout never waits forever.
    const auto ms = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, INFINITE - 1));
    if (::WaitForSingleObject(process_.Get(), ms) != WAIT_OBJECT_0) return std::nullopt;
    return Code();
  }

  bool Terminate() override {
    // False for a process that has already exited. A terminated child exits with code 1.
    if (::WaitForSingleObject(process_.Get(), 0) == WAIT_OBJECT_0) return false;
    return ::TerminateProcess(process_.Get(), 1);
  }

 private:
  int Code() {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.Get(), &code)) return -1;
    return static_cast<int>(code);
  }

  win32::Handle process_;  // a process handle keeps the id from being reused
  const DWORD pid_;
};

// An inheritable copy of a descriptor's handle, or of the null device.
win32::Handle InheritableCopy(int fd, bool forReading) {
  // An fd of -1 gives the child the null device, opened inheritable for the stream's direction.
  // Otherwise the handle is duplicated inheritable with the same access, while the original stays
  // uninheritable; on failure the Handle is invalid.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (fd < 0)
    return win32::Handle(::CreateFileW(L"NUL", forReading ? GENERIC_READ : GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), OsHandle(fd), ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return {};
  return win32::Handle(copy);
}

// "folder/openvpn" names "folder\openvpn.exe" when only that exists.
std::wstring ProgramPath(const std::string& program) {
  std::wstring path = win32::Wide(win32::BackSlashes(program));
  const auto slash = path.rfind(L'\\');
  // Only dots after the last backslash count, so "tools.d\openvpn" still gets ".exe" when it does
  // not exist as named.
  const bool hasExtension = path.find(L'.', slash == std::wstring::npos ? 0 : slash) != std::wstring::npos;
  if (!hasExtension && ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) path += L".exe";
  return path;
}

class SystemLauncher final : public ProcessLauncher {
 public:
  std::unique_ptr<Process> Start(const LaunchOptions& launch, int& error) override {
    // Both are required: program is what runs, and argv only forms its command line.
    if (launch.argv.empty() || launch.program.empty()) {
      error = ERROR_INVALID_PARAMETER;
      return nullptr;
    }
    win32::Handle in = InheritableCopy(launch.stdinFd, true);
    win32::Handle out = InheritableCopy(launch.stdoutFd, false);
    win32::Handle err = InheritableCopy(launch.stderrFd, false);
    if (!in.Valid() || !out.Valid() || !err.Valid()) {
      error = static_cast<int>(::GetLastError());
      return nullptr;
    }
    // Only these handles reach the child, even while other threads of ours
    // start children of their own.
    HANDLE list[3] = {in.Get(), out.Get(), err.Get()};
    DWORD count = 0;
    HANDLE unique[3];
    for (HANDLE h : list)
      if (std::find(unique, unique + count, h) == unique + count) unique[count++] = h;
    SIZE_T attrSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<char> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    const bool haveList = ::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                          ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, unique,
                                                      count * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = in.Get();
    si.StartupInfo.hStdOutput = out.Get();
    si.StartupInfo.hStdError = err.Get();
    if (haveList) si.lpAttributeList = attrs;

    const std::wstring program = ProgramPath(launch.program);
    std::wstring commandLine = win32::Wide(win32::JoinCommandLine(launch.argv));
    const std::wstring dir = win32::Wide(win32::BackSlashes(launch.workingDir));
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, hence the mutable buffer. Inheritance must
    // be on for the standard handles to reach the child, and an empty folder keeps ours.
    const BOOL ok = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                     CREATE_NO_WINDOW | (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr,
                                     dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
    // Saved before DeleteProcThreadAttributeList can change the last error.
    const DWORD startError = ::GetLastError();
    if (haveList) ::DeleteProcThreadAttributeList(attrs);
    if (!ok) {
      error = static_cast<int>(startError);
      return nullptr;
    }
    ::CloseHandle(pi.hThread);
    error = 0;
    return std::make_unique<WinProcess>(win32::Handle(pi.hProcess), pi.dwProcessId);
  }
};

}  // namespace

std::shared_ptr<ProcessLauncher> MakeSystemLauncher() { return std::make_shared<SystemLauncher>(); }

// A bare name the folder does not have is looked for where the system starts
// programs from (its own folders, then PATH), as a command line started in
// that folder would find it: "rundll32.exe" for the route helper.
std::string ProgramInFolder(const std::string& folder, const std::string& word) {
  // A drive letter or a leading slash marks an absolute word, which is returned unchanged.
  // Otherwise it is joined to the folder with one backslash: "C:\app" and "openvpn" give
  // "C:\app\openvpn".
  const bool absolute = (word.size() > 1 && word[1] == ':') || (!word.empty() && (word[0] == '\\' || word[0] == '/'));
  if (absolute) return word;
  std::string inFolder = folder;
  if (!inFolder.empty() && inFolder.back() != '\\' && inFolder.back() != '/') inFolder += '\\';
  inFolder += word;
  const bool bare = word.find_first_of("\\/") == std::string::npos;
  const std::wstring path = win32::Wide(win32::BackSlashes(inFolder));
  // The system search runs only for a bare name found in the folder neither as given nor with
  // ".exe". A result of MAX_PATH or more is ignored, and the folder path is returned.
  if (bare && ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
      ::GetFileAttributesW((path + L".exe").c_str()) == INVALID_FILE_ATTRIBUTES) {
    wchar_t found[MAX_PATH];
    const DWORD n = ::SearchPathW(nullptr, win32::Wide(word).c_str(), L".exe", MAX_PATH, found, nullptr);
    if (n > 0 && n < MAX_PATH) return win32::Narrow(found);
  }
  return inFolder;
}

}  // namespace mv::platform
