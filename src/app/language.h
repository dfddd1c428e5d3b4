#pragma once
// Language tables: "language/<code>.lng", section "String" for message keys
// (loaded into memory, keys case-sensitive) and section "IDS" for dialog and
// control texts (read from the file at each use, keys without regard to case).
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mv::lang {

inline constexpr const char* kNotFound = "not found";
inline constexpr std::size_t kSectionBufferChars = 40960;
inline constexpr std::size_t kLineChars = 1023;

// Sets the current code and table path; loads nothing.
void SetLanguage(std::string code);
// Empties the message table and fills it from the current table file.
void LoadStringTable();
// The translation, or "" when the key is not in the table.
std::string Translate(std::string_view key);
std::string CurrentLanguage();
std::string TableFilePath();

// The "IDS" entry, or "not found". `bufferChars` is the caller's buffer,
// terminator included: longer texts are cut to fit.
std::string LookupIds(std::string_view key, std::size_t bufferChars = 1024);

// Pure: builds the message table from the lines of a "String" section with
// the size limits and first-key-wins rule.
std::map<std::string, std::string> ParseStringTable(const std::vector<std::string>& lines);

}  // namespace mv::lang
