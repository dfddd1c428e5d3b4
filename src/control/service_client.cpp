/*
 * Connects a front end to the service's local socket and reads what the service sends. Open maps a
 * failed connect to an Unreachable reason. The constructor starts a reader thread that splits
 * received data into lines, parses each one and passes events to the handler. The destructor sets
 * closing_, shuts the socket down and joins the reader, so no handler runs once it has returned.
 */
#include "control/service_client.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/local_socket.h"

namespace mv::control {

std::string DefaultSocketPath() {
  // The variable is used only when it is set and not empty.
  const char* path = std::getenv("MAREVO_CONTROL_SOCKET");
  return path && *path ? path : "/run/marevo/control.sock";
}

std::unique_ptr<ServiceConnection> ServiceConnection::Open(const std::string& path, EventHandler onEvent,
                                                           ClosedHandler onClosed, Unreachable* why) {
  int error = 0;
  auto socket = platform::LocalSocket::Connect(path, &error);
  if (!socket) {
    // EACCES and EPERM mean the socket exists but is refused to this user; any other error counts
    // as nobody listening.
    if (why) *why = error == EACCES || error == EPERM ? Unreachable::kNotAllowed : Unreachable::kNotRunning;
    return nullptr;
  }
  return std::unique_ptr<ServiceConnection>(
      new ServiceConnection(std::move(socket), std::move(onEvent), std::move(onClosed)));
}

ServiceConnection::ServiceConnection(std::unique_ptr<platform::LocalSocket> socket, EventHandler onEvent,
                                     ClosedHandler onClosed)
    : socket_(std::move(socket)), onEvent_(std::move(onEvent)), onClosed_(std::move(onClosed)) {
  // Started last in the constructor, after the socket and handlers are in place.
  reader_ = std::thread([this] { Read(); });
}

ServiceConnection::~ServiceConnection() {
  // Wakes the reader, which then leaves without calling anyone.
  closing_ = true;
  socket_->Shutdown();
  reader_.join();
}

bool ServiceConnection::Send(const Request& request) { return socket_->Send(Encode(request)); }

void ServiceConnection::Read() {
  LineBuffer lines;
  std::string received;
  for (;;) {
    received.clear();
    const auto status = socket_->Receive(received, std::chrono::milliseconds(-1));
    // Any other status keeps the loop reading.
    if (status == platform::LocalSocket::Status::kClosed || status == platform::LocalSocket::Status::kFailed) break;
    lines.Append(received);
    while (auto line = lines.Next()) {
      auto parsed = ParseEvent(*line);
      // What this front end cannot read is left alone: a newer service may
      // say more than it knows.
      if (auto* event = std::get_if<Event>(&parsed); event && !closing_) onEvent_(*event);
    }
  }
  // Not called when the destructor ended the read.
  if (onClosed_ && !closing_) onClosed_();
}

}  // namespace mv::control
