/*
 * Splits a command line into words at unquoted spaces and tabs. Quote marks only toggle quoting
 * and are dropped, so "a b"c gives the word a bc, and a lone "" gives an empty word.
 */
#include "platform/process.h"

namespace mv::platform {

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (const char c : line) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

}  // namespace mv::platform
