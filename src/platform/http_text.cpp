/*
 * Builds request text for the transports: a path becomes a request target with control, space and
 * non-ASCII bytes percent-escaped and a leading "/" added, and CRLF-separated header text is
 * checked and split into lines, all or nothing.
 */
#include "platform/http_text.h"

#include "platform/http_transport.h"

namespace mv::http {

std::string EscapeTarget(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() + 1);
  for (const char ch : path) {
    const auto b = static_cast<unsigned char>(ch);
    // For example, a space becomes "%20" and byte 0xC3 becomes "%C3".
    if (b <= 0x20 || b >= 0x7F) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += ch;
    }
  }
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

unsigned SplitHeaderLines(std::string_view headers, std::vector<std::string>& lines) {
  std::vector<std::string> found;
  while (!headers.empty()) {
    const auto eol = headers.find("\r\n");
    const std::string_view line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
    if (line.empty()) continue;
    const auto colon = line.find(':');
    // Splitting on CRLF can leave a lone CR, a lone LF or a NUL inside a line, and any of these
    // refuses the whole text.
    if (colon == 0 || colon == std::string_view::npos ||
        line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
      return kErrInvalidHeader;
    found.emplace_back(line);
  }
  lines.insert(lines.end(), found.begin(), found.end());
  return 0;
}

}  // namespace mv::http
