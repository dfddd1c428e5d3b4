/*
 * Joins words into one Windows command line, quoting any word that is empty or holds a blank, tab,
 * newline or quote, and turns forward slashes in a path into backslashes.
 */
#include "platform/win32/command_line.h"

namespace mv::win32 {

std::string JoinCommandLine(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words) {
    if (!line.empty()) line += ' ';
    if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += word;
      continue;
    }
    line += '"';
    std::size_t slashes = 0;
    for (const char c : word) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      // Backslashes only matter in front of a quote (or the closing quote).
      line.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
      slashes = 0;
      line += c;
    }
    // Trailing backslashes are doubled so the closing quote stays a quote: a word `a b\` becomes
    // `"a b\\"`.
    line.append(slashes * 2, '\\');
    line += '"';
  }
  return line;
}

std::string BackSlashes(std::string path) {
  for (auto& c : path)
    if (c == '/') c = '\\';
  return path;
}

}  // namespace mv::win32
