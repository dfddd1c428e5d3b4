#include "tunnel/management.h"

namespace mv::tunnel::mgmt {
namespace {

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
  std::string line = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace mv::tunnel::mgmt
