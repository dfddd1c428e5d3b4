/*
 * Turns a TunnelText into the words the user sees. A dial error gets its number and reason, a
 * fixed text has its first "%s" filled, and a language key goes through the translator with its
 * "#" marks filled.
 */
#include "tunnel/tunnel_text.h"

namespace mv::tunnel {

bool IsLanguageKey(std::string_view key) { return key.starts_with("str_") || key.starts_with("msg_"); }

std::string ReplaceHashes(std::string_view text, std::string_view with) {
  std::string out;
  for (const char c : text) {
    if (c == '#') {
      out += with;
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatTunnelText(const TunnelText& text, const Translator& translate) {
  // The dial error is checked before the key test, because "dial_error" is not a language key and
  // would otherwise be shown as a fixed text.
  if (text.key == kDialErrorKey) return "错误" + std::to_string(text.code) + "-" + text.arg;
  if (!IsLanguageKey(text.key)) {
    std::string shown = text.key;
    if (!text.arg.empty()) {
      if (const auto at = shown.find("%s"); at != std::string::npos) shown.replace(at, 2, text.arg);
    }
    return shown;
  }
  // Without a translator a language key yields an empty string.
  std::string shown = translate ? translate(text.key) : std::string();
  if (text.key == "str_call_failed") return shown + std::to_string(text.code) + "\n";
  return text.arg.empty() ? shown : ReplaceHashes(shown, text.arg);
}

}  // namespace mv::tunnel
