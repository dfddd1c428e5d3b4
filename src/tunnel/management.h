#pragma once
// The parts of OpenVPN's management protocol the client speaks: it answers
// the credentials query and asks for a stop. Pure text handling; the socket
// lives in the platform layer.
#include <optional>
#include <string>
#include <string_view>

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
