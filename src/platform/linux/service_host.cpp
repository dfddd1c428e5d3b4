#include "platform/service_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace mv::platform {
namespace {

namespace stdfs = std::filesystem;

// `above`: a folder over the data, where a sticky folder writable by all
// (/tmp) is fine: nobody but root can move root's folder in it.
std::optional<std::string> CheckOne(const stdfs::path& path, bool above = false) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return path.string() + ": " + std::strerror(errno);
  if (st.st_uid != 0) return path.string() + ": not owned by root";
  const bool sticky = above && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  // A link's own mode means nothing; its target is checked on its own.
  if (!S_ISLNK(st.st_mode) && !sticky && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return path.string() + ": writable by others than root";
  return std::nullopt;
}

// The path and every folder above it.
std::optional<std::string> CheckUpwards(const stdfs::path& path) {
  if (auto bad = CheckOne(path)) return bad;
  for (stdfs::path p = path; p != p.root_path() && !p.empty();) {
    p = p.parent_path();
    if (auto bad = CheckOne(p, true)) return bad;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> UntrustedReason(const std::string& path) {
  std::error_code ec;
  const stdfs::path root = stdfs::absolute(path, ec);
  if (ec) return path + ": " + ec.message();
  if (auto bad = CheckUpwards(root)) return bad;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (auto bad = CheckOne(it->path())) return bad;
    if (it->is_symlink(ec)) {
      // Whatever a link leads to is read as data too.
      const stdfs::path target = stdfs::canonical(it->path(), ec);
      if (ec) return it->path().string() + ": " + ec.message();
      if (auto bad = CheckUpwards(target)) return bad;
    }
  }
  if (ec) return path + ": " + ec.message();
  return std::nullopt;
}

bool MakePrivateFolder(const std::string& path) {
  std::error_code ec;
  stdfs::create_directories(path, ec);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return ::chmod(path.c_str(), 0700) == 0;
}

namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForTerminationSignal() {
  const sigset_t set = TerminationSet();
  int signal = 0;
  while (::sigwait(&set, &signal) != 0) {
  }
  return signal;
}

void RaiseTerminationSignal() { ::kill(::getpid(), SIGTERM); }

std::optional<std::uint64_t> ProcessStartTicks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name in parentheses may hold anything; the fields after it do not.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // State is the third field of the line, start time the 22nd.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

bool SignalProcess(pid_t pid, std::uint64_t startTicks, int signal) {
  if (ProcessStartTicks(pid) != startTicks) return false;
  return ::kill(pid, signal) == 0;
}

bool RemoveIPv4Addresses(const std::string& interface) {
  if (interface.empty() || interface.size() >= IFNAMSIZ) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool removed = false;
  // Setting 0.0.0.0 deletes the address the name stands for; repeat while
  // the interface still has one.
  for (int i = 0; i < 64; ++i) {
    ifreq req {};
    std::memcpy(req.ifr_name, interface.c_str(), interface.size());
    if (::ioctl(fd, SIOCGIFADDR, &req) != 0) break;
    auto* in = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = 0;
    if (::ioctl(fd, SIOCSIFADDR, &req) != 0) break;
    removed = true;
  }
  ::close(fd);
  return removed;
}

namespace {

class LinuxFileLock final : public FileLock {
 public:
  explicit LinuxFileLock(int fd) : fd_(fd) {}
  ~LinuxFileLock() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<FileLock> TryLockFile(const std::string& path, bool* busy) {
  if (busy) *busy = false;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (busy) *busy = errno == EWOULDBLOCK;
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<LinuxFileLock>(fd);
}

}  // namespace mv::platform
