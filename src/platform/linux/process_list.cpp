/*
 * Finds the id of a running process by scanning the all-digit entries of /proc and matching each
 * one's executable path against a predicate. FindProcessByName compares the last path part and
 * FindProcessByPath the whole path. Both return the first match in directory order, or 0 when
 * nothing matches or /proc cannot be opened.
 */
#include "platform/process_list.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace mv::proc {
namespace {

// The executable of a process: /proc/<pid>/exe, without the mark a replaced
// file gets; the first word of its command line when the link is not ours to read.
std::string ExecutableOf(const std::string& pid) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string exe(buf, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      exe.resize(exe.size() - kDeleted.size());
    return exe;
  }
  std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
  std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // cmdline holds NUL-separated arguments, so this keeps only the first; an unreadable file gives
  // an empty string, which FindProcess skips.
  return cmd.substr(0, cmd.find('\0'));
}

template <typename Match>
pid_t FindProcess(Match match) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return 0;
  pid_t found = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string exe = ExecutableOf(name);
    if (!exe.empty() && match(exe)) {
      found = static_cast<pid_t>(std::atol(name.c_str()));
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

pid_t FindProcessByName(const std::string& name) {
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, so "bash" is compared whole;
  // "/usr/bin/bash" yields "bash".
  return FindProcess([&name](const std::string& exe) { return exe.substr(exe.rfind('/') + 1) == name; });
}

pid_t FindProcessByPath(const std::string& path) {
  return FindProcess([&path](const std::string& exe) { return exe == path; });
}

}  // namespace mv::proc
