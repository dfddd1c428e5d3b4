/*
 * Linux file helpers built on stat and POSIX calls: existence and type checks, a stamp that
 * identifies one version of a file, directory creation, path lookups, whole-file reads, and a
 * log-file opener. Each function stands alone and reports failure through its return value: false,
 * an empty string, nullopt or a null FILE.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>

namespace mv::fs {

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool RegularFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Seconds and nanoseconds combine into one count, so 2 s and 5 ns give 2000000005. The stamp
  // changes when the file is replaced (device or inode), resized, written or has its attributes
  // changed.
  auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

bool CreateDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

bool CreatePrivateDirectories(const std::string& path) {
  std::size_t at = 0;
  while ((at = path.find('/', at + 1)) != std::string::npos) (void)::mkdir(path.substr(0, at).c_str(), 0700);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // The final check catches a non-directory that made mkdir report EEXIST.
  return DirectoryExists(path);
}

bool ChangeDirectory(const std::string& path) { return ::chdir(path.c_str()) == 0; }

std::string CanonicalPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::FILE* OpenLogFile(const std::string& path, bool truncate, mode_t mode) {
  // Non-blocking, so a pipe at the name cannot hold the writer up before it is refused.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Anything but a regular file is refused after opening. F_SETFL then leaves only O_APPEND, which
  // clears the non-blocking flag before any write.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (truncate && ::ftruncate(fd, 0) != 0) ||
      ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "ab");
  // On failure fdopen does not take the descriptor, so it is closed here.
  if (!f) ::close(fd);
  return f;
}

std::string ExecutablePath() {
  char buf[PATH_MAX + 1];
  // readlink does not add a NUL, so the returned length sets the string size. An error or empty
  // result gives "".
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string DirectoryPart(const std::string& path) {
  const auto slash = path.rfind('/');
  // The trailing slash is kept: "/usr/bin/x" gives "/usr/bin/", and a path without a slash gives
  // "".
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace mv::fs
