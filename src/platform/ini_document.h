#pragma once
// An INI file held in memory, with the semantics of the classic
// private-profile functions: section and key names match without regard to
// (ASCII) case, blanks around names and values are trimmed, one pair of
// surrounding quotes is stripped on read, the first of two equal sections or
// keys wins. Edits keep every other line (comments, blank lines, and lines
// that cannot be read at all, such as lines holding a NUL byte or bytes that
// are no UTF-8) byte for byte, with its own line break.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::ini {

enum class Encoding { Utf8, Utf8Bom, Utf16LeBom };

class Document {
 public:
  // Never fails. A line that is not valid UTF-8 is read as if its invalid
  // bytes were replacement characters, but kept as it is; a line holding a
  // NUL byte is neither a section header nor a key, and kept as it is.
  static Document Parse(std::string_view bytes);

  std::optional<std::string> Get(std::string_view section, std::string_view key) const;

  // The section's lines as "key=value" (names and values trimmed, quotes kept);
  // lines without "=" come back trimmed as they are. Comments and blank lines
  // are left out. nullopt when the section does not exist.
  std::optional<std::vector<std::string>> Section(std::string_view section) const;

  // Sets the key, creating the section when needed; nullopt deletes the key.
  // Returns false (and changes nothing) when a name or value could not be
  // stored on one line.
  [[nodiscard]] bool Set(std::string_view section, std::string_view key,
                         const std::optional<std::string>& value);
  void RemoveSection(std::string_view section);

  // The file's bytes in its original encoding and line-break style.
  std::string Serialize() const;

  Encoding encoding() const { return encoding_; }
  void set_encoding(Encoding e) { encoding_ = e; }

 private:
  struct Located {
    std::size_t header;  // index of the "[name]" line
    std::size_t end;     // one past the section's last line
  };
  std::optional<Located> FindSection(std::string_view section) const;
  std::optional<std::size_t> FindKey(const Located& where, std::string_view key) const;

  struct Line {
    std::string raw;   // the bytes as they stand in the file (UTF-8 for UTF-16 files)
    std::string eol;   // "\n", "\r\n", or "" for a last line without a break
    bool opaque = false;                // holds a NUL: never interpreted
    std::optional<std::string> shown;  // the readable text when `raw` is not UTF-8
  };
  static Line MakeLine(std::string raw, std::string eol);
  // The text a line is interpreted by; empty for an opaque line.
  std::string_view Text(std::size_t i) const;
  void Append(std::string text);
  void Insert(std::size_t at, std::string text);

  std::vector<Line> lines_;
  Encoding encoding_ = Encoding::Utf8;
  std::string eol_ = "\n";  // the break new lines get: the file's first one
};

// Helpers shared with callers that parse similar text.
std::string_view Trim(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace mv::ini
