// The shell opens the address and falls back to the ".htm" handler itself;
// its answer comes at once.
#include "platform/desktop_open.h"

#include "platform/win32/shell.h"

namespace mv::platform {

DesktopOpen OpenWithDesktop(const std::string& url, int showCommand) {
  DesktopOpen out;
  out.result = static_cast<int>(win32::OpenUrl(url, showCommand));
  return out;
}

}  // namespace mv::platform
