#pragma once
// Folders the updater works in, and the lock that keeps two updates of one
// program folder apart. Paths are UTF-8, relative to the current directory
// unless absolute.
#include <cstdint>
#include <string>
#include <vector>

namespace mv::fs {

// A new, empty folder `parent`/`prefix` + six random characters, made
// atomically and readable by its owner only; "" when it cannot be made.
std::string MakeTempDirectory(const std::string& parent, const std::string& prefix);

// A folder itself at the path, not a link to one.
bool IsRealDirectory(const std::string& path);

// The names in a folder (no "." or ".."); empty when it cannot be read.
std::vector<std::string> ListDirectory(const std::string& path);

// Removes a folder only when it is empty; true when it is gone.
bool RemoveEmptyDirectory(const std::string& path);

// Whether this process may replace the files of `folder` as itself: the
// folder is writable by the effective user and (where folders have owners)
// owned by that user, so a copy that belongs to someone else, or to the
// system, is never rewritten with another user's or the administrator's
// rights.
bool FolderWritableByMe(const std::string& folder);

// An exclusive lock on a file, held until Release, destruction or the end of
// the process, however it ends (a killed holder leaves no lock behind).
class FileLock {
 public:
  enum class Result { kAcquired, kBusy, kError };

  FileLock() = default;
  ~FileLock() { Release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock without waiting; the file is made when missing (a link
  // at the name is refused).
  [[nodiscard]] Result TryAcquire(const std::string& path);
  bool Held() const { return handle_ != kNone; }
  void Release();

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
};

// True when someone holds the lock at `path` right now.
bool LockIsHeld(const std::string& path);

}  // namespace mv::fs
