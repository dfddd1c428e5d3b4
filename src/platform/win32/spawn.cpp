/*
 * Starts a program that goes on running apart from this process. A relative path is joined to the
 * working folder and then to the arguments, forming one command line. The program is started with
 * CreateProcessW, and a system error is turned into an errno value.
 */
#include "platform/spawn.h"

#include <cerrno>

#include "platform/win32/command_line.h"
#include "platform/win32/wide.h"

namespace mv::proc {
namespace {

// Errors not listed here come back as EINVAL.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_BAD_EXE_FORMAT: return ENOEXEC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    default: return EINVAL;
  }
}

bool IsAbsolute(const std::string& p) {
  // A ':' as the second character ("C:\x", and also "C:x") or a leading slash or backslash counts
  // as absolute, and such paths are not joined with workingDir.
  return (p.size() >= 2 && p[1] == ':') || (!p.empty() && (p[0] == '\\' || p[0] == '/'));
}

}  // namespace

// Windows has no zombies: the program runs on its own once its handles are
// closed, and inherits none of ours.
int StartDetached(const std::string& program, const std::vector<std::string>& args, const std::string& workingDir,
                  pid_t* pid) {
  std::string path = program;
  if (!IsAbsolute(path) && !workingDir.empty()) path = workingDir + "\\" + path;
  path = win32::BackSlashes(path);
  std::vector<std::string> words{path};
  words.insert(words.end(), args.begin(), args.end());
  std::wstring commandLine = win32::Wide(win32::JoinCommandLine(words));
  const std::wstring dir = win32::Wide(win32::BackSlashes(workingDir));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Because the program's path is given, CreateProcessW does not search PATH, which is why a
  // relative path was joined above. CREATE_NEW_PROCESS_GROUP starts the child in a process group
  // of its own, outside this console's Ctrl+C group.
  if (!::CreateProcessW(win32::Wide(path).c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP, nullptr, dir.empty() ? nullptr : dir.c_str(), &si, &pi))
    return ErrnoOf(::GetLastError());
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  if (pid) *pid = static_cast<pid_t>(pi.dwProcessId);
  return 0;
}

}  // namespace mv::proc
