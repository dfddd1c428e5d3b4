// Built only while the shared worker helpers are not part of the tunnel
// library: the few the dial-up tunnels call, with their documented contract.
#include <atomic>
#include <chrono>
#include <thread>

#include "tunnel/tunnel_state.h"
#include "tunnel/workers.h"

namespace mv::tunnel {
namespace {
std::atomic<int> running{0};
}

void ReportStatus(std::string_view text) {
  std::string shown(text.substr(0, kStatusChars));
  if (auto window = State().Window()) window->ReportStatus(shown);
}

void HangUp() {
  const auto connection = State().rasConnection.load();
  const auto dialer = State().GetServices().dialer;
  if (connection != 0 && dialer) (void)dialer->HangUp(connection);
}

void StartLinkWatchWorker() {
  ++running;
  std::thread([] {
    LinkWatchWorker();
    --running;
  }).detach();
}

bool WaitForWorkers(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (running > 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool IsVistaOrLater() { return true; }

}  // namespace mv::tunnel
