/*
 * Converts text between named charsets through UTF-16. A name is mapped to a Windows code page,
 * and the bytes are widened with MultiByteToWideChar and narrowed again with WideCharToMultiByte.
 * UTF-8 goes through the shared Wide and Narrow helpers instead. Utf8ToLocale and LocaleToUtf8 use
 * the ANSI code page directly.
 */
#include "platform/text_codec.h"

#include <cctype>
#include <cstdlib>

#include "platform/utf.h"
#include "platform/win32/wide.h"

namespace mv::codec {
namespace {

// "UTF-8", "CP936", "windows-1252", "ANSI_X3.4-1968" to a code page; 0 when unknown.
UINT CodePageOf(std::string name) {
  // Names are upper-cased first, so matching ignores case.
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name == "UTF-8" || name == "UTF8") return CP_UTF8;
  struct Alias {
    const char* name;
    UINT cp;
  };
  static constexpr Alias kAliases[] = {
      {"ANSI_X3.4-1968", 20127}, {"ASCII", 20127}, {"US-ASCII", 20127}, {"GBK", 936},      {"GB2312", 936},
      {"GB18030", 54936},        {"BIG5", 950},    {"SHIFT_JIS", 932},  {"EUC-KR", 949},   {"ISO-8859-1", 28591},
      {"LATIN1", 28591},
  };
  for (const auto& a : kAliases)
    if (name == a.name) return a.cp;
  for (const char* prefix : {"CP", "WINDOWS-"}) {
    const std::string p = prefix;
    // Example: "cp1252" becomes "CP1252", strtoul reads 1252 and stops at the end, and 1252 is
    // returned if the system knows that page. "CP12x" stops at 'x' and gives 0.
    if (name.rfind(p, 0) == 0 && name.size() > p.size()) {
      char* end = nullptr;
      const unsigned long cp = std::strtoul(name.c_str() + p.size(), &end, 10);
      if (*end == '\0' && cp > 0 && cp < 65536 && ::IsValidCodePage(static_cast<UINT>(cp)))
        return static_cast<UINT>(cp);
    }
  }
  return 0;
}

std::wstring ToWide(std::string_view text, UINT cp) {
  if (text.empty()) return {};
  if (cp == CP_UTF8) return win32::Wide(text);
  // The first call only measures. A conversion the system refuses yields 0 and an empty string,
  // the same result as empty input.
  const int n = ::MultiByteToWideChar(cp, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(cp, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Characters the code page cannot hold become "?", as the system converter does.
std::string FromWide(std::wstring_view text, UINT cp) {
  if (text.empty()) return {};
  if (cp == CP_UTF8) return win32::Narrow(text);
  const int n = ::WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, "?", nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    ::WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), out.data(), n, "?", nullptr);
  return out;
}

}  // namespace

// The ANSI code page, named the way the rest of the program names charsets.
std::string LocaleCharset() {
  const UINT cp = ::GetACP();
  // For example, a system on page 1252 gives "CP1252", which CodePageOf maps back to 1252.
  return cp == CP_UTF8 ? "UTF-8" : "CP" + std::to_string(cp);
}

std::optional<std::string> Convert(std::string_view text, const std::string& from, const std::string& to) {
  const UINT in = CodePageOf(from);
  const UINT out = CodePageOf(to);
  // Only unknown names give nullopt. A failed conversion gives an empty string instead.
  if (in == 0 || out == 0) return std::nullopt;
  return FromWide(ToWide(text, in), out);
}

std::string Utf8ToLocale(std::string_view text) { return FromWide(win32::Wide(text), CP_ACP); }

std::string LocaleToUtf8(std::string_view bytes) { return win32::Narrow(ToWide(bytes, CP_ACP)); }

}  // namespace mv::codec
