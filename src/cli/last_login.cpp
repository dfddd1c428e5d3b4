/*
 * Writes and reads the record of the last log-in. SerializeLastLogin writes the heading and four
 * key=value lines with escaped values, and ParseLastLogin checks them back strictly. LoadLastLogin
 * reads the file only when its size is within the limit. SaveLastLogin and ForgetLastLogin write
 * and remove the same file.
 */
#include "cli/last_login.h"

#include <charconv>

#include "platform/fs.h"

namespace mv::cli {
namespace {

constexpr std::string_view kHeading = "marevo-cli last log-in 1";

// Writes control bytes, DEL and '%' itself as '%' and two upper-case hex digits, so no value can
// break a line: a line feed becomes %0A and '%' becomes %25. Bytes from 0x80 up pass unchanged,
// which leaves UTF-8 as it is.
void Escape(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '%') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
}

// Either case of letter is read, although Escape writes upper case; -1 marks a byte that is not a
// hex digit.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto byte = static_cast<unsigned char>(raw[i]);
    // A raw control byte is refused, since Escape never writes one.
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Both digits must be there, so i + 2 must still be inside the value: a trailing "%4" fails.
    // "%41" gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= raw.size() || Hex(raw[i + 1]) < 0 || Hex(raw[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(Hex(raw[i + 1]) * 16 + Hex(raw[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace

std::string SerializeLastLogin(const LastLogin& login) {
  std::string out(kHeading);
  out += "\nuser=";
  Escape(out, login.user);
  out += "\nurl=";
  Escape(out, login.url);
  out += "\ntime=" + std::to_string(login.time);
  out += "\nanswer=";
  Escape(out, login.answer);
  out += "\n";
  return out;
}

std::optional<LastLogin> ParseLastLogin(std::string_view text) {
  const auto firstEnd = text.find('\n');
  // The heading must end with a line feed: a text that is only the heading, without one, is
  // refused.
  if (text.substr(0, firstEnd) != kHeading || firstEnd == std::string_view::npos) return std::nullopt;
  text.remove_prefix(firstEnd + 1);
  LastLogin login;
  bool user = false, url = false, time = false, answer = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Every line ends with its line feed: a cut file is no record.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, eq), raw = line.substr(eq + 1);
    // Refuses a key that comes a second time, and a value that does not unescape.
    auto take = [&](bool& seen, std::string& into) {
      if (seen) return false;
      seen = true;
      auto value = Unescape(raw);
      if (!value) return false;
      into = std::move(*value);
      return true;
    };
    if (key == "user") {
      if (!take(user, login.user)) return std::nullopt;
    } else if (key == "url") {
      if (!take(url, login.url)) return std::nullopt;
    } else if (key == "answer") {
      if (!take(answer, login.answer)) return std::nullopt;
    } else if (key == "time") {
      // The time must be a whole non-negative decimal with nothing after it, so "12x" and "-5" are
      // refused. The key is optional: without it the time stays 0.
      if (time) return std::nullopt;
      time = true;
      const auto r = std::from_chars(raw.data(), raw.data() + raw.size(), login.time);
      if (r.ec != std::errc() || r.ptr != raw.data() + raw.size() || login.time < 0) return std::nullopt;
    }
    // Keys of a later version are left alone.
  }
  // The url must be present but may be empty; the user and the answer must be present and not
  // empty.
  if (!user || !url || !answer || login.user.empty() || login.answer.empty()) return std::nullopt;
  return login;
}

std::optional<LastLogin> LoadLastLogin() {
  const auto stamp = fs::StampOf(kLastLoginFile);
  // The size is checked before reading, so a file over the limit, or one whose size cannot be had
  // or is negative, is never read.
  if (!stamp || stamp->size < 0 || static_cast<std::uint64_t>(stamp->size) > kMaxLastLoginBytes) return std::nullopt;
  const auto text = fs::ReadFile(kLastLoginFile);
  return text ? ParseLastLogin(*text) : std::nullopt;
}

bool SaveLastLogin(const LastLogin& login) {
  // Mode 0600 leaves the file readable by its owner only.
  return fs::WriteFileAtomicMode(kLastLoginFile, SerializeLastLogin(login), 0600);
}

// Succeeds when there was no file, or when removing it succeeded.
bool ForgetLastLogin() { return !fs::PathExists(kLastLoginFile) || fs::RemoveFile(kLastLoginFile); }

}  // namespace mv::cli
