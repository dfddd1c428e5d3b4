/*
 * Writes a file next to its target under a unique temporary name and moves it over the target on
 * Commit, so the target is only ever replaced whole. The destructor deletes a temporary that was
 * never committed. The other functions map POSIX-style modes onto the read-only attribute and wrap
 * folder calls on wide paths.
 */
#include "platform/staged_file.h"

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "platform/win32/wide.h"

#include <sddl.h>

namespace mv::fs {
namespace {

HANDLE OsHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

std::filesystem::path WidePath(const std::string& path) { return std::filesystem::path(win32::Wide(path)); }

}  // namespace

// Windows has no mode bits. A file that others must not read (no group or
// other bits in `newMode`) gets an access list of its owner and the system
// only, when it is new or `forceMode` says so; any other file takes the
// folder's inherited rights, as a file made there by hand does.
StagedFile::StagedFile(std::string target, mode_t newMode, bool forceMode) : target_(std::move(target)) {
  static std::atomic<unsigned> counter{0};
  // Example: newMode 0600 gives 0600 & 077 == 0, so the file is owner-only when the target is
  // missing or forceMode is set. Mode 0644 leaves 044 and takes the folder's rights.
  const bool ownerOnly = (newMode & 077) == 0 &&
                         (forceMode || ::GetFileAttributesW(win32::Wide(target_).c_str()) == INVALID_FILE_ATTRIBUTES);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The "P" keeps the folder's inherited entries out of the list. If the descriptor cannot be
  // built, no file is opened.
  if (ownerOnly && !::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)(A;;FA;;;SY)",
                                                                            SDDL_REVISION_1, &descriptor, nullptr))
    return;
  SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
  // Each name joins the process id and a counter shared across the process. CREATE_NEW fails on a
  // taken name, and only that error moves on, to at most 100 names. Share mode 0 keeps other
  // openers out.
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    const std::string name = target_ + ".part-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(counter++);
    HANDLE h = ::CreateFileW(win32::Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                             ownerOnly ? &security : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_FILE_EXISTS) continue;
      break;
    }
    // On success the CRT descriptor owns h, and closing fd_ closes it. On failure h is still ours,
    // so it is closed and the empty file is removed.
    fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
    if (fd_ < 0) {
      ::CloseHandle(h);
      ::DeleteFileW(win32::Wide(name).c_str());
      break;
    }
    // This is set only once a descriptor exists, so the destructor deletes only a file this object
    // created.
    temp_ = name;
  }
  if (descriptor) ::LocalFree(descriptor);
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::_close(fd_);
  if (!committed_ && !temp_.empty()) ::DeleteFileW(win32::Wide(temp_).c_str());
}

bool StagedFile::WriteAt(std::uint64_t offset, const char* data, std::size_t size) {
  if (fd_ < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED at{};
    const std::uint64_t pos = offset + done;
    // Each chunk is a positional write: pos 0x100000010 gives Offset 0x10 and OffsetHigh 1. Chunks
    // stay within 1 MiB so the count fits a DWORD, and a 0-byte write returns false rather than
    // looping.
    at.Offset = static_cast<DWORD>(pos & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    DWORD wrote = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 20));
    if (!::WriteFile(OsHandle(fd_), data + done, want, &wrote, &at) || wrote == 0) return false;
    done += wrote;
  }
  return true;
}

bool StagedFile::Commit() {
  if (fd_ < 0 || committed_) return false;
  // The order is flush, close, then rename, so the data is on disk before the target name points
  // at it. fd_ becomes -1 even on failure, and committed_ stays false, so the destructor then
  // removes the temporary.
  bool ok = ::FlushFileBuffers(OsHandle(fd_));
  ok = ::_close(fd_) == 0 && ok;
  fd_ = -1;
  if (!ok || !RenameFile(temp_, target_)) return false;
  committed_ = true;
  return true;
}

bool RenameFile(const std::string& from, const std::string& to) {
  return ::MoveFileExW(win32::Wide(from).c_str(), win32::Wide(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// Whether a file may run is decided by its name on Windows.
bool MakeExecutable(const std::string& path) {
  const DWORD a = ::GetFileAttributesW(win32::Wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

int FileMode(const std::string& path) {
  const DWORD a = ::GetFileAttributesW(win32::Wide(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return -1;
  return (a & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
}

bool SetFileMode(const std::string& path, int mode) {
  const std::wstring w = win32::Wide(path);
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  a = (mode & 0200) ? (a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) : (a | FILE_ATTRIBUTE_READONLY);
  return ::SetFileAttributesW(w.c_str(), a);
}

bool CreateDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(WidePath(path), ec);
  // Success is judged by is_directory, so an existing folder passes and an existing file fails.
  return !ec && std::filesystem::is_directory(WidePath(path), ec);
}

bool RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(WidePath(path), ec);
  return !ec;
}

std::string CurrentDirectory() {
  const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  const DWORD got = ::GetCurrentDirectoryW(n, buf.data());
  // The first call's count includes the terminator and the second call's count does not. A count
  // of n or more means the folder changed between the calls.
  if (got == 0 || got >= n) return {};
  return win32::Narrow(std::wstring_view(buf.data(), got));
}

}  // namespace mv::fs
