#pragma once
// "Start with the desktop": an XDG autostart entry of the user's own,
// $XDG_CONFIG_HOME/autostart/marevo.desktop, that starts this copy of the
// program when the desktop session begins. Without it (the installation's
// entry of the same name is hidden) nothing starts.
#include <optional>
#include <string>
#include <string_view>

namespace mv::autostart {

inline constexpr const char* kEntryName = "marevo.desktop";

// One argument of an Exec line, quoted and escaped as desktop entries want
// it (reserved characters quoted, "%" doubled, backslashes escaped for the
// string value). nullopt for text no entry can carry: control characters or
// bytes that are not UTF-8.
[[nodiscard]] std::optional<std::string> ExecArgument(std::string_view argument);

// The whole entry that starts `program` (an absolute path); nullopt when the
// path cannot be written into one.
[[nodiscard]] std::optional<std::string> EntryText(const std::string& program);

// Whether an entry's text starts its program: not when it is hidden or
// switched off (as desktop settings panels leave it).
bool EntryStartsProgram(std::string_view text);

// $XDG_CONFIG_HOME/autostart/marevo.desktop (or under ~/.config); empty when
// neither variable names a folder.
std::string EntryPath();

// Whether this system starts programs from such entries: desktops of the
// freedesktop kind do; Windows does not (its "Run" key is another matter).
bool Available();

// Whether the user's entry is there and on.
bool IsOn();
// Writes the entry for the running program, or removes it. False when the
// file could not be written or removed; nothing is half-written.
[[nodiscard]] bool SetOn(bool on);

}  // namespace mv::autostart
