/*
 * Windows versions of the folder helpers: temporary folders with random names, directory checks
 * and listings that skip links, a write probe, and a one-byte exclusive file lock. OpenLockFile is
 * shared by FileLock::TryAcquire and LockIsHeld, so both refuse a lock file that is a reparse
 * point. FileLock keeps the open handle in handle_ as an integer until Release closes it, and
 * closing it also drops the lock.
 */
#include "platform/folders.h"

#include <random>

#include "platform/win32/wide.h"

namespace mv::fs {
namespace {

std::string RandomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 6; ++i) out += kChars[rd() % (sizeof kChars - 1)];
  return out;
}

HANDLE OpenLockFile(const std::string& path, DWORD disposition) {
  // A reparse point (link) at the name is opened as itself and then refused.
  const HANDLE h = ::CreateFileW(win32::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    ::CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

}  // namespace

std::string MakeTempDirectory(const std::string& parent, const std::string& prefix) {
  // Only a name clash leads to another try, up to 100; any other failure, or 100 clashes, gives an
  // empty path.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = (parent.empty() ? std::string() : parent + "/") + prefix + RandomSuffix();
    if (::CreateDirectoryW(win32::Wide(name).c_str(), nullptr)) return name;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

bool IsRealDirectory(const std::string& path) {
  const DWORD a = ::GetFileAttributesW(win32::Wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> out;
  WIN32_FIND_DATAW d{};
  const HANDLE h = ::FindFirstFileW(win32::Wide(path + "/*").c_str(), &d);
  // A missing or unreadable folder gives an empty list; the "." and ".." entries are left out.
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    const std::string n = win32::Narrow(d.cFileName);
    if (n != "." && n != "..") out.push_back(n);
  } while (::FindNextFileW(h, &d));
  ::FindClose(h);
  return out;
}

bool RemoveEmptyDirectory(const std::string& path) {
  // A folder already gone counts as removed; a folder that still holds entries fails.
  return ::RemoveDirectoryW(win32::Wide(path).c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND ||
         ::GetLastError() == ERROR_PATH_NOT_FOUND;
}

bool FolderWritableByMe(const std::string& folder) {
  // Access rules on Windows are lists, not bits: a file made and removed
  // again is the one answer that holds.
  const std::string probe = folder + "/.mv-write-probe-" + RandomSuffix();
  // FILE_FLAG_DELETE_ON_CLOSE removes the probe as the handle closes, so a successful check leaves
  // no file behind.
  const HANDLE h = ::CreateFileW(win32::Wide(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

FileLock::Result FileLock::TryAcquire(const std::string& path) {
  // A second call first lets go of any lock held before, even when the new path then fails.
  Release();
  const HANDLE h = OpenLockFile(path, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return Result::kError;
  OVERLAPPED ov{};
  // Locks byte 0 only, and fails at once instead of waiting when another handle holds it.
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    const DWORD e = ::GetLastError();
    ::CloseHandle(h);
    // Any other error is kError, not kBusy.
    return e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? Result::kBusy : Result::kError;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return Result::kAcquired;
}

void FileLock::Release() {
  if (handle_ == kNone) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
}

bool LockIsHeld(const std::string& path) {
  const HANDLE h = OpenLockFile(path, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED ov{};
  bool held = false;
  // If this probe gets the lock, nobody held it, so it is let go straight away; only a lock
  // violation counts as held, and other errors give false.
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    OVERLAPPED un{};
    ::UnlockFileEx(h, 0, 1, 0, &un);
  } else {
    held = ::GetLastError() == ERROR_LOCK_VIOLATION;
  }
  ::CloseHandle(h);
  return held;
}

}  // namespace mv::fs
