/*
 * Splits a URL into host, path with query, port and secure flag for the transport's connect and
 * open-request calls. The scheme picks the default port, and the authority ends at the first "/",
 * "?" or "#". User information is dropped, a bracketed IPv6 host is kept whole, and an explicit
 * port is checked. `parts` is written only when every check passes.
 */
#include "net/url.h"

#include <cctype>

#include "platform/http_transport.h"
#include "platform/utf.h"

namespace mv::net {
namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

unsigned CrackUrl(std::string_view url, UrlParts& parts) {
  std::string full;
  if (url.find("https://") == std::string_view::npos && url.find("http://") == std::string_view::npos)
    full = "http://";
  full += url;
  std::string_view rest = full;
  UrlParts out;
  if (StartsWithNoCase(rest, "http://")) {
    rest.remove_prefix(7);
    out.port = 80;
  } else if (StartsWithNoCase(rest, "https://")) {
    rest.remove_prefix(8);
    out.port = 443;
    out.secure = true;
  } else {
    return http::kErrUnrecognizedScheme;
  }
  const auto pathStart = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathStart);
  std::string_view path = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  // User information is not used; the host follows the last "@".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return http::kErrInvalidUrl;
    // The brackets stay part of the host: "[::1]:8080" gives host "[::1]" and port "8080".
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return http::kErrInvalidUrl;
      port = after.substr(1);
      if (port.empty()) return http::kErrInvalidUrl;
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return http::kErrInvalidUrl;
  }
  if (host.empty()) return http::kErrInvalidUrl;
  if (!port.empty()) {
    unsigned long value = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') return http::kErrInvalidUrl;
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Checking after each digit keeps the value from overflowing. "65536" fails at its last
      // digit, and leading zeros as in "0080" still give 80.
      if (value > 65535) return http::kErrInvalidUrl;
    }
    if (value == 0) return http::kErrInvalidUrl;
    out.port = static_cast<std::uint16_t>(value);
  }
  if (utf::Utf16Length(host) >= kHostNameChars || utf::Utf16Length(path) >= kUrlPathChars)
    return http::kErrInsufficientBuffer;
  out.hostName = std::string(host);
  out.urlPath = std::string(path);
  parts = std::move(out);
  return 0;
}

}  // namespace mv::net
