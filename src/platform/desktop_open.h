#pragma once
// Opening an address or a document with what the desktop has for it.
#include <memory>
#include <string>

#include "platform/process.h"

namespace mv::platform {

struct DesktopOpen {
  // The desktop's opener, still running: its exit code tells the outcome
  // (0 opened, 2 no such file, anything else no way to open it). Null when
  // the outcome is known already.
  std::unique_ptr<Process> opener;
  // Without an opener: the outcome in the shell's convention (above 32
  // opened; 2 not found, 5 access denied, 31 no association, ...).
  int result = 0;
  // The outcome is a failure the caller may still mend by starting the
  // desktop's handler for web pages itself.
  bool tryHandler = false;
};

// Hands `url` to the desktop; `showCommand` is how a window it opens shows.
// Never waits for a browser.
[[nodiscard]] DesktopOpen OpenWithDesktop(const std::string& url, int showCommand);

}  // namespace mv::platform
