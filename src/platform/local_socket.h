#pragma once
// A client connection to a local (unix-domain) stream socket, such as a
// program's management interface.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace mv::platform {

class PipeReader;
class WakeUp;

class LocalSocket {
 public:
  enum class Status { kData, kTimeout, kClosed, kFailed };

  // Connects to the socket at `path` (relative paths resolve against the
  // current directory). Null when nobody listens there; `error` then holds
  // the system's error number.
  static std::unique_ptr<LocalSocket> Connect(const std::string& path, int* error = nullptr);

  ~LocalSocket();
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;

  // Sends all bytes; false when the peer is gone. Safe to call from several
  // threads: each call's bytes stay together.
  [[nodiscard]] bool Send(std::string_view bytes);
  // Appends what arrives within `timeout` (at most one read) to `out`.
  Status Receive(std::string& out, std::chrono::milliseconds timeout);
  // Closes the connection; later calls fail. Only for the thread that also
  // receives: another thread may still be waiting on the descriptor.
  void Close();
  // Ends the connection in both directions but keeps the descriptor until
  // the object goes: safe while another thread waits in Receive (it wakes).
  void Shutdown();

 private:
  friend void WaitForAny(PipeReader*, LocalSocket*, WakeUp*, std::chrono::milliseconds);
  explicit LocalSocket(int fd) : fd_(fd) {}
  std::mutex sendMutex_;
  std::atomic<int> fd_;
};

}  // namespace mv::platform
