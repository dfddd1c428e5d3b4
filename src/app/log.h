#pragma once
// The program log "err.log" beside the executable: UTF-8 with a byte-order
// mark, emptied at start, then appended to one whole line at a time.
#include <functional>
#include <string>
#include <string_view>

namespace mv::log {

// Works out the path from the executable's own path (once, at start-up).
void InitLogPath();
// Puts the log elsewhere (tests, tools).
void SetLogPath(std::string path);
std::string LogPath();

// Empties the log and writes the byte-order mark.
void ResetLog();

// Appends `text` as one line: nothing for an empty text, a line feed added
// when missing. With `truncate` the log is started anew first. A log that
// cannot be opened drops the line silently.
void WriteLogLine(std::string_view text, bool truncate = false);

// Also hands every line (without its line feed) to `observer`, whether or
// not a log file is set: a service passes its lines on. Empty: none.
void SetLineObserver(std::function<void(std::string_view line)> observer);

}  // namespace mv::log
