#pragma once
// The one way this program replaces a file: written under a temporary name
// beside its target and renamed into place only when complete, so a failed
// download or rewrite never leaves a truncated file behind and never touches
// the file it would replace. The temporary name is unique and made with
// O_EXCL|O_NOFOLLOW, so nobody can place a link or a file there beforehand,
// even in a folder others can write to.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace mv::fs {

class StagedFile {
 public:
  // Creates the temporary file. A file that is replaced keeps its mode;
  // `newMode` applies when the target does not exist yet, or always with
  // `forceMode` (files that hold secrets).
  explicit StagedFile(std::string target, mode_t newMode = 0644, bool forceMode = false);
  // Removes the temporary file unless it was committed.
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  [[nodiscard]] bool WriteAt(std::uint64_t offset, const char* data, std::size_t size);
  // Flushes, closes and renames over the target.
  [[nodiscard]] bool Commit();

  const std::string& TemporaryPath() const { return temp_; }

 private:
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

[[nodiscard]] bool RenameFile(const std::string& from, const std::string& to);
// Adds the execute bits wherever the read bits are set.
[[nodiscard]] bool MakeExecutable(const std::string& path);
// The permission bits of a file, -1 when it does not exist.
int FileMode(const std::string& path);
[[nodiscard]] bool SetFileMode(const std::string& path, int mode);
// Creates the folder and any missing parents.
[[nodiscard]] bool CreateDirectories(const std::string& path);
// Removes a file or a folder with everything in it; true when nothing is left.
// Links (the path itself included) are removed, never followed.
bool RemoveTree(const std::string& path);
// The current directory as an absolute path.
std::string CurrentDirectory();

}  // namespace mv::fs
