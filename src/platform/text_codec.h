#pragma once
// Conversion between the program's UTF-8 text and the locale's character set
// (what the wire formats call the ANSI code page).
#include <optional>
#include <string>
#include <string_view>

namespace mv::codec {

// nl_langinfo(CODESET) of the current locale, e.g. "UTF-8".
std::string LocaleCharset();

// Characters the target cannot hold become "?", as the system converter of
// the original platform does; nullopt only when the character set is unknown.
std::optional<std::string> Convert(std::string_view text, const std::string& from, const std::string& to);

std::string Utf8ToLocale(std::string_view text);
std::string LocaleToUtf8(std::string_view bytes);

}  // namespace mv::codec
