#pragma once
// The pure parts of the update check and the updater: the "UPDATE" section
// of a version file, the comparison of two file lists, and the update list
// "config/update.ini" that the check writes and the updater reads.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::update {

// File name (relative to the program folder) -> version text.
using VersionEntries = std::map<std::string, std::string>;

// Whole sections are read into 4096 characters, terminators included.
inline constexpr std::size_t kSectionChars = 4096;
// One line of an "UPDATE" section holds at most 1023 characters.
inline constexpr std::size_t kUpdateLineChars = 1023;

// What of a section's lines fits a buffer of `chars` characters, each line
// with its terminator and one more at the end; the line that reaches the end
// is cut.
std::vector<std::string> FitSection(std::vector<std::string> lines, std::size_t chars = kSectionChars);

// Each line "name=version" (a line without "=" gives an empty name and the
// whole line as version) goes into `entries`; a name already present keeps
// its first version.
void ParseUpdateSection(const std::vector<std::string>& lines, VersionEntries& entries);

struct Comparison {
  std::vector<std::string> lines;  // "name=version" to fetch, in name order
  int changes = 0;
  bool updaterNeeded = false;
  std::string difference;  // "<current>!=<new>\n" per changed file
};

// Which files of the newest list must be fetched. A file missing locally is
// listed whatever the current list says (the main program is never counted
// missing); an existing file only when the current list names it with a
// different version (exact text comparison). The updater is never listed:
// a change of it sets `updaterNeeded`.
Comparison CompareVersions(const VersionEntries& current, const VersionEntries& fresh,
                           const std::function<bool(const std::string&)>& fileExists);

// The text of "config/update.ini": URL/downloadURL (stored form), the UPDATE
// lines (the section is written even when empty), and ADD and DELETE when
// they hold lines.
std::string UpdateListText(std::string_view downloadUrlStored, const std::vector<std::string>& update,
                           const std::vector<std::string>& add, const std::vector<std::string>& del);

// The update list as the updater reads it.
struct UpdateList {
  std::string downloadUrlStored;      // still scrambled
  std::vector<std::string> fetch;     // names of UPDATE and ADD, each once, in that order
  std::vector<std::string> remove;    // names of DELETE
};
// nullopt when the list names no download address or a name that is not a
// plain relative path inside the program folder.
std::optional<UpdateList> ParseUpdateList(std::string_view text);

// A name that stays inside the program folder: relative, no "." or ".."
// parts, no empty parts, no control characters.
bool IsSafeRelativePath(std::string_view name);

}  // namespace mv::update
