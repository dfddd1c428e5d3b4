#pragma once
// The one INI engine of the program: settings, language tables, version
// files, phonebook and update list all go through it. Calls are serialised
// within the process; a rewrite goes through a temporary file and a rename.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::ini {

// The value of the key, or `def` when the file, section or key is missing.
std::string ReadString(const std::string& file, std::string_view section, std::string_view key,
                       std::string_view def);

// The section's lines ("key=value"); empty when file or section is missing.
std::vector<std::string> ReadSection(const std::string& file, std::string_view section);

// Writes the key, creating file and section when needed; nullopt deletes the key.
[[nodiscard]] bool WriteString(const std::string& file, std::string_view section,
                               std::string_view key, const std::optional<std::string>& value);

[[nodiscard]] bool DeleteSection(const std::string& file, std::string_view section);

}  // namespace mv::ini
