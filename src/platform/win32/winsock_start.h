#pragma once
// Winsock is started once per process, by the first socket that needs it.

namespace mv::win32 {

// False when Winsock could not be started.
bool StartWinsock();

}  // namespace mv::win32
