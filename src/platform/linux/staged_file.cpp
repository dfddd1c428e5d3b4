/*
 * Writes files by staging them under a fresh name beside the target and renaming over it, so
 * readers see either the old file or the complete new one. StagedFile creates the temporary in its
 * constructor and takes writes at any offset; Commit then syncs, closes and renames. Without a
 * successful Commit, the destructor removes the temporary. The remaining helpers wrap mode,
 * directory and path calls and report failure as false, -1 or an empty string.
 */
#include "platform/staged_file.h"

#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace mv::fs {
namespace {

bool DirectoryIsThere(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

StagedFile::StagedFile(std::string target, mode_t newMode, bool forceMode) : target_(std::move(target)) {
  mode_t mode = newMode;
  struct stat st {};
  // The mode of the file itself; a link at the name is replaced, not followed.
  if (!forceMode && ::lstat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  std::string tmpl = target_ + ".part-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // A fresh name, opened with O_CREAT|O_EXCL (and no link followed).
  fd_ = ::mkostemp(buf.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) return;
  temp_ = buf.data();
  // mkostemp creates the file as 0600, so the chosen mode is applied here. If that fails the
  // object stays unopened and later calls return false.
  if (::fchmod(fd_, mode) != 0) {
    ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
  }
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

bool StagedFile::WriteAt(std::uint64_t offset, const char* data, std::size_t size) {
  if (fd_ < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool StagedFile::Commit() {
  if (fd_ < 0 || committed_) return false;
  // Syncing before the rename keeps the name from pointing at contents not yet on disk; the
  // descriptor is closed even after a failed fsync.
  bool ok = ::fsync(fd_) == 0;
  ok = ::close(fd_) == 0 && ok;
  // Cleared at once so the destructor does not close it again. A failed rename leaves committed_
  // false, so the destructor deletes the temporary.
  fd_ = -1;
  if (!ok || ::rename(temp_.c_str(), target_.c_str()) != 0) return false;
  committed_ = true;
  return true;
}

bool WriteFileAtomic(const std::string& path, const std::string& bytes, mode_t mode) {
  StagedFile file(path, mode);
  return file.WriteAt(0, bytes.data(), bytes.size()) && file.Commit();
}

bool WriteFileAtomicMode(const std::string& path, const std::string& bytes, mode_t mode) {
  StagedFile file(path, mode, true);
  return file.WriteAt(0, bytes.data(), bytes.size()) && file.Commit();
}

bool RenameFile(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

bool MakeExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const mode_t mode = st.st_mode & 07777;
  // Adds an execute bit wherever a read bit is set: 0644 becomes 0755 and 0640 becomes 0750.
  return ::chmod(path.c_str(), mode | ((mode & 0444) >> 2)) == 0;
}

int FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace mv::fs

namespace mv::fs {

bool SetFileMode(const std::string& path, int mode) { return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0; }

bool CreateDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // True only if a directory, not some other kind of file, is at the path afterwards.
  return !ec && DirectoryIsThere(path);
}

bool RemoveTree(const std::string& path) {
  std::error_code ec;
  // A path that does not exist is not an error, so removing it returns true.
  std::filesystem::remove_all(path, ec);
  return !ec;
}

std::string CurrentDirectory() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace mv::fs
