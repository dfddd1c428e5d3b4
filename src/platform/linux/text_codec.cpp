/*
 * Converts text between UTF-8 and the locale's charset with iconv, putting "?" in place of
 * characters that cannot be converted. Convert drives iconv through a 1024-byte buffer. The two
 * wrappers skip iconv when the locale already is UTF-8, and fall back to the unchanged bytes when
 * iconv cannot open the pair.
 */
#include "platform/text_codec.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>

#include "platform/utf.h"

namespace mv::codec {

std::string LocaleCharset() {
  const char* cs = ::nl_langinfo(CODESET);
  // A null or empty codeset falls back to the ASCII charset name.
  return cs && *cs ? cs : "ANSI_X3.4-1968";
}

std::optional<std::string> Convert(std::string_view text, const std::string& from, const std::string& to) {
  iconv_t cd = ::iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // Copied because iconv takes a non-const char**.
  std::string in(text);
  char* inp = in.data();
  std::size_t inleft = in.size();
  char buf[1024];
  while (inleft > 0) {
    char* outp = buf;
    std::size_t outleft = sizeof buf;
    const std::size_t r = ::iconv(cd, &inp, &inleft, &outp, &outleft);
    out.append(buf, static_cast<std::size_t>(outp - buf));
    if (r != static_cast<std::size_t>(-1)) continue;
    // The buffer is full and what fits has already been appended, so the loop starts again with an
    // empty buffer.
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL: one character that cannot be converted or is cut
    // off. Put "?" in its place and go on after the whole input character.
    std::size_t skip = 1;
    if (from == "UTF-8" || from == "utf-8") {
      const auto b = static_cast<unsigned char>(*inp);
      // The skip length comes from the lead byte: 0xE2 gives 3, and a cut-off sequence is clamped
      // to the bytes that remain.
      skip = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (skip > inleft) skip = inleft;
    }
    inp += skip;
    inleft -= skip;
    out += '?';
  }
  // Flush any shift state.
  char* outp = buf;
  std::size_t outleft = sizeof buf;
  ::iconv(cd, nullptr, nullptr, &outp, &outleft);
  out.append(buf, static_cast<std::size_t>(outp - buf));
  ::iconv_close(cd);
  return out;
}

std::string Utf8ToLocale(std::string_view text) {
  const std::string cs = LocaleCharset();
  if (cs == "UTF-8") return std::string(text);
  return Convert(text, "UTF-8", cs).value_or(std::string(text));
}

std::string LocaleToUtf8(std::string_view bytes) {
  const std::string cs = LocaleCharset();
  if (cs == "UTF-8") return utf::Utf16ToUtf8(utf::Utf8ToUtf16(bytes));  // repairs bad bytes
  return Convert(bytes, cs, "UTF-8").value_or(std::string(bytes));
}

}  // namespace mv::codec
