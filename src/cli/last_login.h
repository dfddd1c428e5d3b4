#pragma once
// The last accepted log-in of the command line, kept between its runs in
// "config/last_login" (readable by its owner only): who logged in, where,
// when, and the back end's whole answer (account and server list). The
// password is never in it. Text lines:
//
//   marevo-cli last log-in 1
//   user=<value>
//   url=<value>
//   time=<seconds since 1970>
//   answer=<value>
//
// Values are UTF-8 with "%", control characters and DEL written as %XX.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mv::cli {

inline constexpr const char* kLastLoginFile = "config/last_login";
// Larger files are not read: no back end sends that much.
inline constexpr std::size_t kMaxLastLoginBytes = 16 * 1024 * 1024;

struct LastLogin {
  std::string user;
  std::string url;     // the log-in address that accepted it
  std::int64_t time = 0;
  std::string answer;  // the accepted log-in answer
  bool operator==(const LastLogin&) const = default;
};

std::string SerializeLastLogin(const LastLogin& login);
// nullopt for anything but a well-formed record with user, url and answer.
[[nodiscard]] std::optional<LastLogin> ParseLastLogin(std::string_view text);

// The file in the current directory (the program's working folder).
[[nodiscard]] std::optional<LastLogin> LoadLastLogin();
[[nodiscard]] bool SaveLastLogin(const LastLogin& login);
// True when it is gone afterwards (also when there was none).
[[nodiscard]] bool ForgetLastLogin();

}  // namespace mv::cli
