#pragma once
// The address of a unix-domain socket by its path. sun_path holds 107
// bytes; a longer path (a deep runtime folder) is reached through the
// directory's descriptor as "/proc/self/fd/<n>/<name>", which names the same
// file, so both ends find the socket where its path says.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace mv::platform {

class UnixAddress {
 public:
  // 0, or the system's error number (ENAMETOOLONG when even the file's own
  // name does not fit).
  [[nodiscard]] int Set(const std::string& path) {
    addr_ = {};
    addr_.sun_family = AF_UNIX;
    if (path.empty() || path.find('\0') != std::string::npos) return EINVAL;
    if (path.size() < sizeof addr_.sun_path) return Copy(path);
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ENAMETOOLONG;
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    dirFd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) return errno;
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "/proc/self/fd/%d", dirFd_);
    const std::string shortPath = prefix + path.substr(slash);
    if (shortPath.size() >= sizeof addr_.sun_path) return ENAMETOOLONG;
    return Copy(shortPath);
  }

  ~UnixAddress() {
    if (dirFd_ >= 0) ::close(dirFd_);
  }

  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t Size() const { return sizeof addr_; }
  const char* Path() const { return addr_.sun_path; }

 private:
  int Copy(const std::string& path) {
    std::memcpy(addr_.sun_path, path.c_str(), path.size() + 1);
    return 0;
  }

  sockaddr_un addr_{};
  int dirFd_ = -1;
};

}  // namespace mv::platform
