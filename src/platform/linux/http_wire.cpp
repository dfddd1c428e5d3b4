/*
 * HTTP/1.x wire helpers for the plain http path. HeadLength finds the end of a response head in
 * bytes received so far. ParseHead checks that head and rewrites it into uniform CRLF form, which
 * FieldValue, ContentLengthOf and BodyFraming then read. DecodeChunked unpacks a chunked body
 * piece by piece, keeping its progress in ChunkState between calls. UrlOf, ResolveLocation and
 * BypassesProxy build request URLs, resolve redirect targets and decide proxy bypass.
 */
#include "platform/linux/http_wire.h"

#include <algorithm>
#include <vector>

namespace mv::http::wire {
namespace {

// Lowers ASCII letters only, independent of locale, so header names compare the same everywhere.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, without overflow.
std::optional<std::uint64_t> Decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The value is refused when v * 10 + d would pass UINT64_MAX, so "18446744073709551616" gives
    // nullopt instead of wrapping.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Splits at LF; a CR before it is dropped.
std::vector<std::string_view> Lines(std::string_view block) {
  // A final LF adds no empty entry at the end, so "a\r\n\r\n" gives "a" and "".
  std::vector<std::string_view> lines;
  while (!block.empty()) {
    const auto lf = block.find('\n');
    std::string_view line = block.substr(0, lf);
    block = lf == std::string_view::npos ? std::string_view() : block.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (IsDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Every field of `name`, in order, for the checks that look at all of them.
std::vector<std::string_view> FieldValues(const ResponseHead& head, std::string_view name) {
  // Index 1 onward skips the status line. Names compare case-blind, and values are trimmed of
  // blanks and CR.
  std::vector<std::string_view> values;
  auto lines = Lines(head.raw);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon != std::string_view::npos && EqualNoCase(lines[i].substr(0, colon), name))
      values.push_back(Trim(lines[i].substr(colon + 1)));
  }
  return values;
}

}  // namespace

// Returns the byte count up to and including the blank line that ends the head, or 0 if that line
// has not arrived. For example, "HTTP/1.1 200 OK\r\n\r\n" gives 19. `resume` holds the start of
// the first line not yet scanned, so a later call with more bytes scans only new lines. A value
// past the data resets it to 0.
std::size_t HeadLength(std::string_view received, std::size_t& resume) {
  if (resume > received.size()) resume = 0;
  while (true) {
    const auto lf = received.find('\n', resume);
    if (lf == std::string_view::npos) return 0;
    const std::string_view line = received.substr(resume, lf - resume);
    resume = lf + 1;
    if (line.empty() || line == "\r") return lf + 1;
  }
}

bool ParseHead(std::string_view block, ResponseHead& head) {
  // The head is cleared first, so a failed parse leaves nothing from an earlier call.
  head = {};
  const auto lines = Lines(block);
  if (lines.empty()) return false;
  const std::string_view status = lines[0];
  // "HTTP/1.x nnn" then nothing or a blank and the reason.
  if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || !IsDigit(status[7]) || status[8] != ' ')
    return false;
  if (!IsDigit(status[9]) || !IsDigit(status[10]) || !IsDigit(status[11])) return false;
  if (status.size() > 12 && status[12] != ' ') return false;
  head.status = static_cast<unsigned>((status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0'));
  // A status below 100, such as "099", is refused.
  if (head.status < 100) return false;
  head.raw.reserve(block.size() + lines.size());
  head.raw.append(status);
  head.raw += "\r\n";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // The first blank line ends the head; anything after it is ignored.
    if (line.empty()) break;
    const auto colon = line.find(':');
    // A field needs a non-empty name made of token characters and must contain no NUL.
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (std::size_t k = 0; k < colon; ++k)
      if (!IsTokenChar(line[k])) return false;
    if (line.find('\0') != std::string_view::npos) return false;
    head.raw.append(line);
    head.raw += "\r\n";
  }
  // The rebuilt head ends in an empty line, matching what the curl path stores.
  head.raw += "\r\n";
  return true;
}

// When a field repeats, its last value wins.
std::optional<std::string_view> FieldValue(const ResponseHead& head, std::string_view name) {
  auto values = FieldValues(head, name);
  if (values.empty()) return std::nullopt;
  // Views into head.raw, which outlives them.
  return values.back();
}

std::uint64_t ContentLengthOf(const ResponseHead& head) {
  const auto v = FieldValue(head, "Content-Length");
  // A missing or non-numeric length gives 0.
  if (!v) return 0;
  return Decimal(*v).value_or(0);
}

// Returns false only for Content-Length fields that are invalid or disagree. Transfer-Encoding
// takes precedence over Content-Length, and a head with neither has a body that ends when the
// connection closes.
bool BodyFraming(const ResponseHead& head, bool headRequest, Framing& framing) {
  framing = {};
  // HEAD answers, 1xx, 204 and 304 carry no body, so the framing stays at its cleared value.
  if (headRequest || head.status < 200 || head.status == 204 || head.status == 304) return true;
  const auto codings = FieldValues(head, "Transfer-Encoding");
  if (!codings.empty()) {
    // The last coding decides; "chunked" anywhere but last leaves the body
    // to end with the connection.
    std::string_view last = codings.back();
    const auto comma = last.rfind(',');
    // For example, "gzip, chunked" gives chunked, while "chunked, gzip" gives until-close.
    if (comma != std::string_view::npos) last = Trim(last.substr(comma + 1));
    framing.kind = EqualNoCase(last, "chunked") ? BodyKind::kChunked : BodyKind::kUntilClose;
    return true;
  }
  const auto lengths = FieldValues(head, "Content-Length");
  if (lengths.empty()) {
    framing.kind = BodyKind::kUntilClose;
    return true;
  }
  std::optional<std::uint64_t> length;
  for (const std::string_view v : lengths) {
    const auto n = Decimal(v);
    // Repeated lengths must all be valid and equal: "5" and "5" pass, while "5" and "6" fail.
    if (!n || (length && *length != *n)) return false;
    length = n;
  }
  framing.kind = BodyKind::kLength;
  framing.length = *length;
  return true;
}

// Returns how many bytes of `in` were used. The caller keeps the rest and calls again with more
// appended, since a partial line is left unused. Decoded data goes onto `out`. kMaxHeadBytes caps
// each size, data-end and trailer line, whether it arrives whole or in pieces.
std::size_t DecodeChunked(ChunkState& state, std::string_view in, std::string& out) {
  std::size_t used = 0;
  auto takeLine = [&](std::string_view& line) {
    const auto lf = in.find('\n', used);
    if (lf == std::string_view::npos) {
      if (in.size() - used > kMaxHeadBytes) state.step = ChunkState::kBad;
      return false;
    }
    if (lf - used > kMaxHeadBytes) {
      state.step = ChunkState::kBad;  // the same whether it came whole or in parts
      return false;
    }
    line = in.substr(used, lf - used);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    used = lf + 1;
    return true;
  };
  while (state.step != ChunkState::kDone && state.step != ChunkState::kBad) {
    std::string_view line;
    switch (state.step) {
      case ChunkState::kSize: {
        if (!takeLine(line)) return used;
        // Hex size, then optional extensions after ";", which are ignored.
        const std::string_view size = Trim(line.substr(0, line.find(';')));
        std::uint64_t n = 0;
        // At most 16 hex digits, so the size fits in 64 bits; "1a" gives 26.
        bool ok = !size.empty() && size.size() <= 16;
        for (const char c : size) {
          int d = -1;
          if (IsDigit(c)) d = c - '0';
          else if (Lower(c) >= 'a' && Lower(c) <= 'f') d = Lower(c) - 'a' + 10;
          if (d < 0) { ok = false; break; }
          n = n * 16 + static_cast<std::uint64_t>(d);
        }
        if (!ok) {
          state.step = ChunkState::kBad;
          break;
        }
        state.left = n;
        // A size of 0 ends the data and moves on to the trailer.
        state.step = n == 0 ? ChunkState::kTrailer : ChunkState::kData;
        break;
      }
      case ChunkState::kData: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(state.left, in.size() - used));
        // Out of input in the middle of a chunk; `left` carries the remainder to the next call.
        if (take == 0) return used;
        out.append(in.substr(used, take));
        used += take;
        state.left -= take;
        if (state.left == 0) state.step = ChunkState::kDataEnd;
        break;
      }
      case ChunkState::kDataEnd:
        if (!takeLine(line)) return used;
        // Each chunk's data must be followed by an empty line, and anything else marks the body
        // bad.
        state.step = line.empty() ? ChunkState::kSize : ChunkState::kBad;
        break;
      case ChunkState::kTrailer:
        // Trailer fields are read past and dropped; an empty line ends the body.
        if (!takeLine(line)) return used;
        if (line.empty()) state.step = ChunkState::kDone;
        break;
      case ChunkState::kDone:
      case ChunkState::kBad: break;
    }
  }
  return used;
}

std::string UrlOf(const Target& target) {
  std::string url = target.secure ? "https://" : "http://";
  url += target.host;
  if (target.port != (target.secure ? 443 : 80)) {
    url += ':';
    url += std::to_string(target.port);
  }
  url += target.path;
  return url;
}

namespace {

bool StartsNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

// "." and ".." segments of an absolute path (query already cut off).
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> kept;
  bool trailingSlash = false;
  std::string_view rest = path.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (seg == ".") {
      trailingSlash = last;
    } else if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      trailingSlash = last;
    } else {
      kept.push_back(seg);
      trailingSlash = false;
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  std::string out;
  for (const auto seg : kept) {
    out += '/';
    out.append(seg);
  }
  if (trailingSlash || out.empty()) out += '/';
  return out;
}

// Host and port of an authority; user information is dropped.
unsigned SplitAuthority(std::string_view authority, bool secure, Target& out) {
  // rfind cuts at the last "@", so everything before it, including any earlier "@", is dropped.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host keeps its brackets. It must be closed, may be followed only by ":port", and
  // "[]" is refused.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return 12005;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return 12005;
      port = after.substr(1);
    }
    if (host.size() == 2) return 12005;
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return 12005;
  // Control characters, blanks, bytes outside ASCII and both kinds of slash are refused in the
  // host.
  for (const char c : host)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '/' || c == '\\')
      return 12005;
  out.port = secure ? 443 : 80;
  // A port text was present, even an empty one, when the host is shorter than the authority. So
  // "host:" fails the number check, and ports 0 and above 65535 are refused.
  const bool portGiven = host.size() < authority.size();
  if (portGiven) {
    const auto n = Decimal(port);
    if (!n || *n == 0 || *n > 65535) return 12005;
    out.port = static_cast<std::uint16_t>(*n);
  }
  out.host.assign(host);
  return 0;
}

}  // namespace

// Resolves a Location value against the target that produced it. The fragment is cut off, and only
// http and https are accepted as schemes. A value starting with "//" brings its own host. Anything
// else keeps the base's host and port and is joined to the base path. For example, base "/a/b?x"
// with "c?d" gives "/a/c?d". Dot segments are removed before the query is put back, and the result
// is escaped.
unsigned ResolveLocation(const Target& base, std::string_view location, Target& out) {
  out = {};
  location = Trim(location);
  location = location.substr(0, location.find('#'));
  if (location.empty()) return 12005;
  out.secure = base.secure;
  std::string_view rest = location;
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  auto schemeChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '+' || c == '-' || c == '.';
  };
  std::size_t i = 0;
  while (i < location.size() && schemeChar(location[i])) ++i;
  // A scheme must start with a letter, so "1abc:x" is taken as a relative path.
  if (i > 0 && !IsDigit(location[0]) && location[0] != '+' && location[0] != '-' && location[0] != '.' &&
      i < location.size() && location[i] == ':') {
    if (StartsNoCase(location, "http://")) out.secure = false;
    else if (StartsNoCase(location, "https://")) out.secure = true;
    else return 12006;
    rest = location.substr(i + 1);
  }
  std::string path;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?");
    if (const unsigned e = SplitAuthority(rest.substr(0, end), out.secure, out)) return e;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // An authority without a path gets "/", so "//h?q" gives "/?q".
    path = rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  } else {
    out.host = base.host;
    out.port = base.port;
    const std::string_view basePath = std::string_view(base.path).substr(0, base.path.find('?'));
    if (rest.front() == '/') {
      path.assign(rest);
    } else if (rest.front() == '?') {
      // A bare query replaces the base's query and keeps the base path.
      path.assign(basePath.empty() ? "/" : basePath);
      path.append(rest);
    } else {
      const auto slash = basePath.rfind('/');
      path.assign(slash == std::string_view::npos ? std::string_view("/") : basePath.substr(0, slash + 1));
      path.append(rest);
    }
  }
  const auto q = path.find('?');
  std::string clean = RemoveDotSegments(std::string_view(path).substr(0, q));
  if (q != std::string::npos) clean += path.substr(q);
  out.path = EscapeTarget(clean);
  return 0;
}

// A lone "*" bypasses every host. Brackets and trailing dots are removed from the host and from
// each comma-separated item, and leading dots from each item. Then ".corp.test" matches both
// "corp.test" and "a.corp.test", but not "xcorp.test", because a suffix match needs a dot right
// before it.
bool BypassesProxy(std::string_view bypass, std::string_view host) {
  if (Trim(bypass) == "*") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  while (!bypass.empty()) {
    const auto comma = bypass.find(',');
    std::string_view item = Trim(bypass.substr(0, comma));
    bypass = comma == std::string_view::npos ? std::string_view() : bypass.substr(comma + 1);
    if (item.size() >= 2 && item.front() == '[' && item.back() == ']') item = item.substr(1, item.size() - 2);
    while (!item.empty() && item.front() == '.') item.remove_prefix(1);
    while (!item.empty() && item.back() == '.') item.remove_suffix(1);
    if (item.empty()) continue;
    if (EqualNoCase(item, host)) return true;
    if (host.size() > item.size() && host[host.size() - item.size() - 1] == '.' &&
        EqualNoCase(host.substr(host.size() - item.size()), item))
      return true;
  }
  return false;
}

}  // namespace mv::http::wire
