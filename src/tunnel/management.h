#pragma once
// OpenVPN's management interface as the client uses it: it answers the
// credentials query and asks for a stop. The text handling is pure; the
// socket lives in the platform layer and has one owner, OpenVpnManagement.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/local_socket.h"
#include "platform/process.h"

namespace mv::tunnel::mgmt {

// A value as a quoted command parameter: in double quotes, with backslash
// and double quote escaped by a backslash. Line breaks cannot be carried by
// the protocol and are left out.
std::string Quote(std::string_view value);

// The two commands that answer ">PASSWORD:Need 'Auth' username/password".
std::string AuthAnswer(std::string_view userName, std::string_view password);

inline constexpr std::string_view kStopCommand = "signal SIGTERM\n";

enum class Line {
  kOther,
  kNeedAuth,       // >PASSWORD:Need 'Auth' ...
  kAuthFailed,     // >PASSWORD:Verification Failed: 'Auth'
  kPasswordTaken,  // SUCCESS: 'Auth' password entered ...
  kSuccess,        // any other SUCCESS: line
  kError,          // ERROR: ...
  kInfo,           // >INFO: (the greeting)
};
Line Classify(std::string_view line);

// Collects received bytes and hands them out as lines (without CR LF).
class LineSplitter {
 public:
  void Append(std::string_view bytes) { pending_.append(bytes); }
  std::optional<std::string> Next();
  // Bytes of an unfinished line; a peer that never ends its line cannot make
  // this grow without bound.
  std::size_t Pending() const { return pending_.size(); }

 private:
  std::string pending_;
};

}  // namespace mv::tunnel::mgmt

namespace mv::tunnel {

// The management connection of one OpenVPN run, and the only holder of it.
// The OpenVPN worker drives it: `Service` connects as soon as OpenVPN
// listens, answers the credentials query once (then forgets them) and passes
// a requested stop on; the worker waits on `Socket()` and `Wake()` together
// with OpenVPN's output. Any thread may ask for a stop; that never waits.
class OpenVpnManagement {
 public:
  OpenVpnManagement(std::string socketPath, std::string userName, std::string password);
  ~OpenVpnManagement();
  OpenVpnManagement(const OpenVpnManagement&) = delete;
  OpenVpnManagement& operator=(const OpenVpnManagement&) = delete;

  // --- the worker's side; none of these waits.
  // Connects if not yet connected, reads what arrived, answers the
  // credentials query.
  void Service();
  bool Connected() const { return socket_ != nullptr; }
  // True once the credentials query was answered.
  bool Answered() const { return answered_; }
  // The connection to wait on; null while there is none.
  platform::LocalSocket* Socket() { return socket_.get(); }
  platform::WakeUp& Wake() { return wake_; }
  // A stop was asked for and not passed on yet.
  [[nodiscard]] bool TakeStopRequest();
  // Sends "signal SIGTERM" (connecting first if need be). False when
  // OpenVPN cannot be reached this way.
  [[nodiscard]] bool SendStop();
  void Close();

  // --- any thread.
  void RequestStop();

 private:
  std::string path_;
  std::string userName_;
  std::string password_;
  std::unique_ptr<platform::LocalSocket> socket_;
  mgmt::LineSplitter lines_;
  bool answered_ = false;
  std::atomic<bool> stopRequested_{false};
  platform::WakeUp wake_;
};

}  // namespace mv::tunnel
