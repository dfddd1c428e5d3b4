/*
 * Linux file-system helpers for temporary folders, directories checked without following links,
 * ownership-checked writability, and lock files. FileLock owns one open descriptor that holds an
 * exclusive flock: TryAcquire drops any earlier lock before taking a new one, and Release closes
 * the descriptor, which frees the lock. LockIsHeld tests another process's lock by trying to take
 * it on a descriptor of its own.
 */
#include "platform/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace mv::fs {

std::string MakeTempDirectory(const std::string& parent, const std::string& prefix) {
  // mkdtemp fills the six X's in place. For example, parent "/tmp" and prefix "mv-" give
  // "/tmp/mv-" plus six chosen characters. An empty parent makes the folder relative to the
  // working directory.
  std::string name = (parent.empty() ? std::string() : parent + "/") + prefix + "XXXXXX";
  if (!::mkdtemp(name.data())) return {};
  return name;
}

bool IsRealDirectory(const std::string& path) {
  struct stat st {};
  // lstat makes a symbolic link to a directory count as false.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> out;
  // O_NOFOLLOW makes a link at `path` fail to open, and that failure returns an empty list, just
  // as an unreadable folder would.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return out;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(dir);
  return out;
}

// A folder that is already gone counts as removed.
bool RemoveEmptyDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0 || errno == ENOENT; }

bool FolderWritableByMe(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The folder must belong to the effective user. AT_EACCESS then checks write and search rights
  // against the effective ids rather than the real ones.
  if (st.st_uid != ::geteuid()) return false;
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

FileLock::Result FileLock::TryAcquire(const std::string& path) {
  Release();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Result::kError;
  // LOCK_NB makes a lock held elsewhere return kBusy at once instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    return e == EWOULDBLOCK ? Result::kBusy : Result::kError;
  }
  handle_ = fd;
  return Result::kAcquired;
}

void FileLock::Release() {
  if (handle_ == kNone) return;
  ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

bool LockIsHeld(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // If the lock is free, the probe takes it for a moment, and the close just after releases it. A
  // missing lock file counts as not held.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace mv::fs
