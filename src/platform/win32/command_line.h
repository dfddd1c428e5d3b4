#pragma once
// Building a Windows command line from separate words.
#include <string>
#include <vector>

namespace mv::win32 {

// Quotes each word as the C runtime's parser expects (blanks and quotes
// inside a word survive, backslashes before a quote are doubled) and joins
// them with blanks.
std::string JoinCommandLine(const std::vector<std::string>& words);

// "C:/a/b" -> "C:\a\b".
std::string BackSlashes(std::string path);

}  // namespace mv::win32
