#pragma once
// Request text shared by the transports of both systems.
#include <string>
#include <string_view>
#include <vector>

namespace mv::http {

// The request-line form of a path: bytes that cannot stand in a request
// line are percent-escaped, and it begins with "/".
std::string EscapeTarget(std::string_view path);

// Splits "Name: value" lines separated by CRLF (empty lines skipped) into
// `lines`. A line without a name or holding CR, LF or NUL refuses the whole
// text (kErrInvalidHeader) and leaves `lines` as it was.
[[nodiscard]] unsigned SplitHeaderLines(std::string_view headers, std::vector<std::string>& lines);

}  // namespace mv::http
