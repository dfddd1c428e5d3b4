#pragma once
// The command line's conversation with marevod: a connection that has said
// hello, whose events are taken one at a time by the command that waits for
// them, and that always says `detach` before it goes, so that a tunnel the
// command leaves up stays up.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "control/protocol.h"
#include "control/service_client.h"

namespace mv::cli {

class ServiceSession {
 public:
  // Why the service could not be had.
  enum class Failure { kNotRunning, kNotAllowed };

  // Connects and waits (bounded) for the answer to hello.
  static std::variant<std::unique_ptr<ServiceSession>, Failure> Open(const std::string& socketPath);
  // Says detach, then closes.
  ~ServiceSession();
  ServiceSession(const ServiceSession&) = delete;
  ServiceSession& operator=(const ServiceSession&) = delete;

  // The state the hello was answered with.
  const control::State& Hello() const { return hello_; }

  [[nodiscard]] bool Send(const control::Request& request);

  // The next event; nullopt when none came within `timeout` (negative: no
  // limit) or once the service has gone (then Gone() is true).
  std::optional<control::Event> Next(std::chrono::milliseconds timeout);
  bool Gone() const;

 private:
  ServiceSession() = default;

  std::unique_ptr<control::ServiceConnection> connection_;
  control::State hello_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<control::Event> events_;
  bool gone_ = false;
};

}  // namespace mv::cli
