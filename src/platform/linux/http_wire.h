#pragma once
// Reading an HTTP/1.1 response off the wire: the header block, how the body
// is framed, and chunked bodies. Pure functions of their input, so they can
// be fed any bytes (the plain transport, its tests and a fuzzer).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_text.h"

namespace mv::http::wire {

// A header block larger than this is refused as an invalid response.
inline constexpr std::size_t kMaxHeadBytes = 100 * 1024;

// Size of the header block at the front of `received` including the empty
// line that ends it (CRLF or bare LF line ends); 0 while it is incomplete.
// `resume` (0 at first) keeps where the scan stopped, so bytes arriving one
// at a time are not scanned again and again.
std::size_t HeadLength(std::string_view received, std::size_t& resume);

struct ResponseHead {
  unsigned status = 0;
  // Status line and fields, each line ending in CRLF, then an empty line.
  std::string raw;
};

// Parses one header block as HeadLength measured it. False when the status
// line is not "HTTP/1.x nnn[ reason]" or a field line is not "name: value".
[[nodiscard]] bool ParseHead(std::string_view block, ResponseHead& head);

// The value of the last field `name` (any case), blanks trimmed.
std::optional<std::string_view> FieldValue(const ResponseHead& head, std::string_view name);

// Content-Length as a number; 0 when there is none or it is not a number.
std::uint64_t ContentLengthOf(const ResponseHead& head);

enum class BodyKind { kNone, kLength, kChunked, kUntilClose };
struct Framing {
  BodyKind kind = BodyKind::kNone;
  std::uint64_t length = 0;
};

// How the body of a final response is delimited. False for conflicting or
// malformed lengths. `headRequest`: the answer to HEAD carries no body.
[[nodiscard]] bool BodyFraming(const ResponseHead& head, bool headRequest, Framing& framing);

// Decodes a chunked body as it arrives, in pieces split anywhere.
struct ChunkState {
  enum Step { kSize, kData, kDataEnd, kTrailer, kDone, kBad } step = kSize;
  std::uint64_t left = 0;  // bytes of the current chunk still to come
};

// Takes what it can from the front of `in`, appends the decoded bytes to
// `out` and returns how many bytes of `in` it used. Incomplete lines are not
// used; the caller keeps them and offers them again with more. A size or
// trailer line longer than kMaxHeadBytes makes the state kBad.
std::size_t DecodeChunked(ChunkState& state, std::string_view in, std::string& out);

// Where a request goes: the parts of an http or https URL.
struct Target {
  bool secure = false;
  std::string host;  // an IPv6 address keeps its brackets
  std::uint16_t port = 0;
  std::string path;  // request-line form: "/" first, query included, escaped
};

using http::EscapeTarget;

// The absolute URL of `target`, the default port left out.
std::string UrlOf(const Target& target);

// Where a redirect's Location leads from `base`: an absolute http(s) URL, a
// scheme-relative "//host/…", an absolute path, a relative path or a query.
// 0, or the transport's number: 12005 malformed, 12006 another scheme.
[[nodiscard]] unsigned ResolveLocation(const Target& base, std::string_view location, Target& out);

// True when `host` is on a bypass list in the form of the no_proxy variable:
// names separated by "," (a leading "." optional, matching the name and
// every name under it), addresses matched exactly, "*" alone for all.
bool BypassesProxy(std::string_view bypass, std::string_view host);

}  // namespace mv::http::wire
