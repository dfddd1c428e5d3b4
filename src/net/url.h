#pragma once
// Splitting a URL into what a connection and a request need.
#include <cstdint>
#include <string>
#include <string_view>

namespace mv::net {

inline constexpr std::size_t kHostNameChars = 1024;  // with the terminator
inline constexpr std::size_t kUrlPathChars = 3072;   // with the terminator

struct UrlParts {
  std::string hostName;
  std::string urlPath;  // the path with any query part, e.g. "/a.php?type=notify"
  std::uint16_t port = 0;
  bool secure = false;  // "https://"
};

// Puts "http://" in front of a URL that holds neither "https://" nor
// "http://" anywhere, then splits it: the scheme must lead the URL (either
// case), an explicit ":port" must be 1 to 65535, the host must not be empty.
// Returns 0 or the error number of the failure (12006 for a URL that does not
// begin with a known scheme, 12005 for a malformed one, 122 when the host or
// the path does not fit its buffer).
[[nodiscard]] unsigned CrackUrl(std::string_view url, UrlParts& parts);

}  // namespace mv::net
