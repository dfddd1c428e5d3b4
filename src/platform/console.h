#pragma once
// What a command-line program needs of its terminal: whether a standard
// stream is one, a line typed with or without its echo, and the local time
// of day for the user to read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mv::platform {

enum class StdStream { kIn, kOut, kErr };

bool IsTerminal(StdStream stream);

// Writes `prompt` to standard error and reads one line typed on the terminal
// of standard input, without the line feed. With `hidden` the typed text is
// not shown (the echo is put back however the read ends). The read also
// ends, with nullopt, once `cancelFd` (when not -1) becomes readable, and
// at the end of the input; nullopt too when standard input is no terminal.
[[nodiscard]] std::optional<std::string> ReadTerminalLine(std::string_view prompt, bool hidden, int cancelFd = -1);

// "YYYY-MM-DD HH:MM:SS" of a moment (seconds since 1970) in local time.
std::string LocalTimeText(std::int64_t secondsSince1970);

}  // namespace mv::platform
