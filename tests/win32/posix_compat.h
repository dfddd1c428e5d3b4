#pragma once
// The few POSIX calls the shared unit tests use, for the Windows build of
// those tests (force-included; the program itself never uses them).
#include <direct.h>
#include <process.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <string>

inline char* mkdtemp(char* tmpl) {
  static std::atomic<unsigned> counter{0};
  const std::size_t len = std::strlen(tmpl);
  if (len < 6 || std::strcmp(tmpl + len - 6, "XXXXXX") != 0) return nullptr;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const unsigned n = (static_cast<unsigned>(_getpid()) * 7919u + counter++) % 1000000u;
    std::string digits = std::to_string(n);
    digits.insert(0, 6 - digits.size(), '0');
    std::memcpy(tmpl + len - 6, digits.data(), 6);
    if (_mkdir(tmpl) == 0) return tmpl;
  }
  return nullptr;
}

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name)) return 0;
  return _putenv_s(name, value);
}

// An empty value removes the variable.
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }

// Folder permission bits are not enforced on Windows, so the tests' "root
// writes anyway" branch is the one that holds.
inline int geteuid() { return 0; }

namespace mv::test {
// The absolute path of a file in the current directory (the profile
// functions look for bare names in the Windows folder).
inline std::string TempDirPathFor(const std::string& name) {
  char dir[1024];
  return std::string(_getcwd(dir, sizeof dir) ? dir : ".") + "\\" + name;
}
}  // namespace mv::test

// Ends a process by its id (tests/win32/posix_kill.cpp); any signal ends it.
#ifndef SIGKILL
#define SIGKILL 9
#endif
int kill(int pid, int signal);
