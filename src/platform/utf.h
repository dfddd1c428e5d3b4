#pragma once
// UTF-8 <-> UTF-16 helpers. Text is held as UTF-8 throughout the program;
// UTF-16 matters only for files stored that way and for limits that the
// protocol counts in 16-bit characters.
#include <cstddef>
#include <string>
#include <string_view>

namespace mv::utf {

// Invalid sequences become U+FFFD; the conversion never fails.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// Number of UTF-16 code units the text needs.
std::size_t Utf16Length(std::string_view text);

// The longest prefix of `text` that fits in `units` UTF-16 code units,
// never splitting a character.
std::string TruncateUtf16(std::string_view text, std::size_t units);

// The longest prefix of at most `bytes` bytes that ends on a character boundary.
std::string TruncateBytes(std::string_view text, std::size_t bytes);

bool IsValidUtf8(std::string_view text);

}  // namespace mv::utf
