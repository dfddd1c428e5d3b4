#pragma once
// Set when the user has confirmed leaving while connected; long workers
// (latency probes) look at it to stop early.
#include <atomic>

namespace mv::app {

inline std::atomic<int>& ExitPending() {
  static std::atomic<int> flag{0};
  return flag;
}

}  // namespace mv::app
