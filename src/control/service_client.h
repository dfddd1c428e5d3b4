#pragma once
// One connection of a front end (the window, the command line) to the
// service: requests go out as lines, and a thread of its own reads the
// events and hands each to the handler as it arrives.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "control/protocol.h"

namespace mv::platform {
class LocalSocket;
}

namespace mv::control {

// Where the service listens: $MAREVO_CONTROL_SOCKET, else the system's socket.
std::string DefaultSocketPath();

// Why a front end could not reach the service.
enum class Unreachable {
  kNotRunning,  // nobody listens (or the socket is missing)
  kNotAllowed,  // the user may not use it (not in its group)
};

class ServiceConnection {
 public:
  using EventHandler = std::function<void(const Event& event)>;
  // Called once, on the reader's thread, when the service goes away.
  using ClosedHandler = std::function<void()>;

  // Connects; null when the service cannot be reached, and why in `why`.
  static std::unique_ptr<ServiceConnection> Open(const std::string& path, EventHandler onEvent,
                                                 ClosedHandler onClosed, Unreachable* why = nullptr);
  // Stops the reader (its handlers are not called any more once this has
  // returned) and closes the connection.
  ~ServiceConnection();
  ServiceConnection(const ServiceConnection&) = delete;
  ServiceConnection& operator=(const ServiceConnection&) = delete;

  // False when the service is gone. Any thread.
  [[nodiscard]] bool Send(const Request& request);

 private:
  ServiceConnection(std::unique_ptr<platform::LocalSocket> socket, EventHandler onEvent, ClosedHandler onClosed);
  void Read();

  std::unique_ptr<platform::LocalSocket> socket_;
  EventHandler onEvent_;
  ClosedHandler onClosed_;
  std::atomic<bool> closing_{false};
  std::thread reader_;
};

}  // namespace mv::control
