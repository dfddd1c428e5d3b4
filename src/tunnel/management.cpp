/*
 * Speaks OpenVPN's management protocol for one run. Received bytes are buffered by LineSplitter,
 * each complete line is sorted by Classify, and the first credentials query is answered with
 * AuthAnswer, whose values Quote escapes. OpenVpnManagement owns the socket, and its worker must
 * call Service repeatedly: it connects lazily and drains what has arrived without waiting.
 * RequestStop only sets an atomic flag and raises the wake-up; the worker later collects the flag
 * with TakeStopRequest and passes it on through SendStop.
 */
#include "tunnel/management.h"

#include <chrono>

#include "platform/secret.h"

namespace mv::tunnel::mgmt {
namespace {

// A buffered line that has no line feed yet is handed out whole once it grows past this many
// bytes.
constexpr std::size_t kMaxLine = 64 * 1024;

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string Quote(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    if (c == '\r' || c == '\n') continue;
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string AuthAnswer(std::string_view userName, std::string_view password) {
  return "username \"Auth\" " + Quote(userName) + "\npassword \"Auth\" " + Quote(password) + "\n";
}

Line Classify(std::string_view line) {
  if (StartsWith(line, ">PASSWORD:Need 'Auth'")) return Line::kNeedAuth;
  if (StartsWith(line, ">PASSWORD:Verification Failed: 'Auth'")) return Line::kAuthFailed;
  // Tested before the plain "SUCCESS:" prefix, or the password acknowledgement would be classified
  // as kSuccess.
  if (StartsWith(line, "SUCCESS: 'Auth' password")) return Line::kPasswordTaken;
  if (StartsWith(line, "SUCCESS:")) return Line::kSuccess;
  if (StartsWith(line, "ERROR:")) return Line::kError;
  if (StartsWith(line, ">INFO:")) return Line::kInfo;
  return Line::kOther;
}

std::optional<std::string> LineSplitter::Next() {
  const auto end = pending_.find('\n');
  if (end == std::string::npos) {
    if (pending_.size() > kMaxLine) {  // no sane line is this long: hand it out as it is
      std::string line = std::move(pending_);
      pending_.clear();
      return line;
    }
    return std::nullopt;
  }
  // The line feed is consumed and a trailing CR dropped, so "a\r\nb\n" yields "a" and then "b".
  std::string line = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace mv::tunnel::mgmt

namespace mv::tunnel {

using namespace std::chrono_literals;

OpenVpnManagement::OpenVpnManagement(std::string socketPath, std::string userName, std::string password)
    : path_(std::move(socketPath)), userName_(std::move(userName)), password_(std::move(password)) {}

OpenVpnManagement::~OpenVpnManagement() {
  secret::Wipe(userName_);
  secret::Wipe(password_);
  Close();
}

void OpenVpnManagement::Service() {
  if (!socket_) {
    socket_ = platform::LocalSocket::Connect(path_);
    if (!socket_) return;  // not listening yet
  }
  for (;;) {
    std::string bytes;
    // A zero wait: kTimeout means nothing more is readable now; any other status but kData ends
    // the connection.
    const auto status = socket_->Receive(bytes, 0ms);
    if (status == platform::LocalSocket::Status::kTimeout) return;
    if (status != platform::LocalSocket::Status::kData) {
      Close();
      return;
    }
    lines_.Append(bytes);
    secret::Wipe(bytes);
    while (auto line = lines_.Next()) {
      // Only the first query is answered; the credentials are wiped afterwards, so a repeated
      // query is skipped.
      if (mgmt::Classify(*line) != mgmt::Line::kNeedAuth || answered_) continue;
      // Both answers in one write; OpenVPN goes on as soon as it has them.
      std::string answer = mgmt::AuthAnswer(userName_, password_);
      const bool sent = socket_->Send(answer);
      secret::Wipe(answer);
      secret::Wipe(userName_);
      secret::Wipe(password_);
      answered_ = true;
      if (!sent) {
        Close();
        return;
      }
    }
  }
}

// exchange clears the flag, so each request is taken exactly once.
bool OpenVpnManagement::TakeStopRequest() { return stopRequested_.exchange(false); }

bool OpenVpnManagement::SendStop() {
  // With no connection, Service first tries to connect and reads whatever is waiting.
  if (!socket_) Service();
  return socket_ && socket_->Send(mgmt::kStopCommand);
}

void OpenVpnManagement::Close() {
  if (socket_) socket_->Close();
  socket_.reset();
}

void OpenVpnManagement::RequestStop() {
  stopRequested_ = true;
  wake_.Raise();
}

}  // namespace mv::tunnel
