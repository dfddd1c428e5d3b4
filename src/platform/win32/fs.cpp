/*
 * Windows implementations of the file helpers: attribute checks, a file stamp built from volume
 * serial, file index, size and times, whole-file reads, whole-file writes, log files opened for
 * append, and path helpers. Paths travel as UTF-8 and are widened for each wide-character call,
 * and every whole-file write goes through StagedFile.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <io.h>

#include <string>

#include "platform/staged_file.h"

#include "platform/win32/wide.h"

// windows.h names the wide call CreateDirectory too.
#undef CreateDirectory

namespace mv::fs {
namespace {

DWORD Attributes(const std::string& path) { return ::GetFileAttributesW(win32::Wide(path).c_str()); }

}  // namespace

std::optional<FileStamp> StampOf(const std::string& path) {
  const HANDLE h = ::CreateFileW(win32::Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  // A folder or device gives nullopt, just as a failed query does.
  const bool ok = ::GetFileInformationByHandle(h, &info) &&
                  ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
                  !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  // join puts the high word above the low: join(1, 5) is 4294967301.
  auto join = [](DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; };
  // From 100-nanosecond units since 1601.
  auto ns = [](LARGE_INTEGER t) { return (t.QuadPart - 116444736000000000LL) * 100; };
  return FileStamp{info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow),
                   static_cast<std::int64_t>(join(info.nFileSizeHigh, info.nFileSizeLow)),
                   ns(basic.LastWriteTime), ns(basic.ChangeTime)};
}

bool DirectoryExists(const std::string& path) {
  const DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool PathExists(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool RegularFileExists(const std::string& path) {
  const DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

bool CreateDirectory(const std::string& path) {
  // ERROR_ALREADY_EXISTS counts as success, so a second call for the same folder returns true.
  return ::CreateDirectoryW(win32::Wide(path).c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

bool CreatePrivateDirectories(const std::string& path) {
  std::size_t at = 0;
  while ((at = path.find_first_of("/\\", at + 1)) != std::string::npos) (void)CreateDirectory(path.substr(0, at));
  return CreateDirectory(path);
}

bool ChangeDirectory(const std::string& path) { return ::SetCurrentDirectoryW(win32::Wide(path).c_str()) != 0; }

std::string CanonicalPath(const std::string& path) {
  std::wstring buf(MAX_PATH, L'\0');
  const DWORD n = ::GetFullPathNameW(win32::Wide(path).c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
  // A length that fills the buffer or more means the name did not fit; a path that does not exist
  // also gives an empty string.
  if (n == 0 || n >= buf.size() || !PathExists(path)) return {};
  return win32::Narrow(std::wstring_view(buf.data(), n));
}

std::optional<std::string> ReadFile(const std::string& path) {
  win32::Handle file(::CreateFileW(win32::Wide(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return std::nullopt;
  std::string bytes;
  char chunk[16384];
  for (;;) {
    DWORD got = 0;
    // A failed read drops what was read so far; a read of zero bytes marks the end.
    if (!::ReadFile(file.Get(), chunk, sizeof chunk, &got, nullptr)) return std::nullopt;
    if (got == 0) break;
    bytes.append(chunk, got);
  }
  return bytes;
}

// Every whole-file write goes through a staged file.
namespace {

bool WriteAtomic(const std::string& path, const std::string& bytes, mode_t mode, bool forceMode) {
  StagedFile file(path, mode, forceMode);
  // The bytes go in at offset 0 and count only once Commit succeeds; forceMode is handed to
  // StagedFile unchanged.
  return file.IsOpen() && file.WriteAt(0, bytes.data(), bytes.size()) && file.Commit();
}

}  // namespace

bool WriteFileAtomic(const std::string& path, const std::string& bytes, mode_t mode) {
  return WriteAtomic(path, bytes, mode, false);
}

bool WriteFileAtomicMode(const std::string& path, const std::string& bytes, mode_t mode) {
  return WriteAtomic(path, bytes, mode, true);
}

bool RemoveFile(const std::string& path) { return ::DeleteFileW(win32::Wide(path).c_str()); }

// Only a plain file is taken: a folder, device or link at the name is refused.
std::FILE* OpenLogFile(const std::string& path, bool truncate, mode_t) {
  const std::wstring w = win32::Wide(path);
  const DWORD a = ::GetFileAttributesW(w.c_str());
  if (a != INVALID_FILE_ATTRIBUTES &&
      (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)))
    return nullptr;
  HANDLE h = ::CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  // A handle of any type but disk is refused; with truncate, SetEndOfFile at the starting offset 0
  // empties an existing file.
  if (::GetFileType(h) != FILE_TYPE_DISK || (truncate && !::SetEndOfFile(h))) {
    ::CloseHandle(h);
    return nullptr;
  }
  // From here the C runtime owns the handle: if _fdopen fails, _close closes it, and later fclose
  // of the stream does the same.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = ::_fdopen(fd, "ab");
  if (!f) ::_close(fd);
  return f;
}

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return win32::Narrow(std::wstring_view(buf.data(), n));
    // A length equal to the buffer size means the name was cut short, so the buffer doubles and
    // the call repeats: 260 becomes 520.
    buf.resize(buf.size() * 2);
  }
}

std::string DirectoryPart(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  // The trailing separator stays: "C:\a\b.txt" gives "C:\a\", and a bare name gives "".
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace mv::fs
