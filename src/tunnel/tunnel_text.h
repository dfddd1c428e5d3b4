#pragma once
// The texts the tunnel shows the user (status line, outcome, message box),
// carried as keys: the engine may run in a service without language tables
// while the window changes its language, so the window formats them.
#include <functional>
#include <string>
#include <string_view>

namespace mv::tunnel {

struct TunnelText {
  TunnelText() = default;
  TunnelText(std::string k, std::string a = {}, int c = 0) : key(std::move(k)), arg(std::move(a)), code(c) {}
  TunnelText(const char* k) : key(k) {}

  // A language key ("str_…", "msg_…"), or a fixed text shown as it is.
  std::string key;
  // Fills the translation's "#" marks, or a fixed text's "%s".
  std::string arg;
  // A number that belongs to the text: the error of a failed dial.
  int code = 0;
  bool operator==(const TunnelText&) const = default;
};

// The text of a dial that failed while negotiating: "错误<code>-<arg>", the
// error's number and the system's words for it.
inline constexpr const char* kDialErrorKey = "dial_error";

// "str_…"/"msg_…": looked up in the language table.
bool IsLanguageKey(std::string_view key);

using Translator = std::function<std::string(std::string_view key)>;

// The text as the user sees it: "str_call_failed" gets the code and a line
// feed after it; a language key its translation with every "#" replaced by
// `arg` (when there is one); a fixed text the first "%s" replaced by `arg`.
std::string FormatTunnelText(const TunnelText& text, const Translator& translate);

// Every "#" in `text` replaced by `with`.
std::string ReplaceHashes(std::string_view text, std::string_view with);

}  // namespace mv::tunnel
