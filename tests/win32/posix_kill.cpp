// kill() for the Windows build of the shared tests: the process ends at once,
// as with SIGKILL.
#include <windows.h>

int kill(int pid, int /*signal*/) {
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) return -1;
  const BOOL ended = ::TerminateProcess(h, 1);
  ::CloseHandle(h);
  return ended ? 0 : -1;
}
