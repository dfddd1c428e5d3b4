/*
 * Holds an INI file as a list of lines, each keeping its raw bytes and its own line break, and
 * answers lookups and edits on it. Parse reads an optional UTF-8 or UTF-16 byte-order mark and
 * splits the text into lines. FindSection and FindKey locate a header's range and a key's line by
 * reading each line's Text, and Get, Section, Set and RemoveSection build on them. Edits replace,
 * insert or erase whole lines, so Serialize returns untouched lines unchanged and re-encodes the
 * text as it was read.
 */
#include "platform/ini_document.h"

#include <algorithm>

#include "platform/utf.h"

namespace mv::ini {
namespace {

// Newline is not listed, since Parse never leaves one inside a line.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsComment(std::string_view t) { return !t.empty() && t.front() == ';'; }

// The name of a "[name]" line, or nullopt when the line is no header.
std::optional<std::string_view> HeaderName(std::string_view line) {
  // The trimmed text must start with "["; the name ends at the first "]", or at the line's end if
  // there is none, so "[ Main ] x" and "[Main" both give "Main".
  const std::string_view t = Trim(line);
  if (t.empty() || t.front() != '[') return std::nullopt;
  std::string_view inner = t.substr(1);
  if (const auto close = inner.find(']'); close != std::string_view::npos)
    inner = inner.substr(0, close);
  return Trim(inner);
}

std::string_view StripQuotes(std::string_view v) {
  // Only a matching pair is stripped: "\"a\"" gives a, while "\"a'" stays as it is.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Case is folded for ASCII letters only, so non-ASCII bytes must match exactly.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

Document::Line Document::MakeLine(std::string raw, std::string eol) {
  Line line;
  line.opaque = raw.find('\0') != std::string::npos;
  // Invalid UTF-8 is passed through UTF-16 and back to get a readable form for matching, while raw
  // still keeps the file's bytes for Serialize.
  if (!line.opaque && !utf::IsValidUtf8(raw)) line.shown = utf::Utf16ToUtf8(utf::Utf8ToUtf16(raw));
  line.raw = std::move(raw);
  line.eol = std::move(eol);
  return line;
}

std::string_view Document::Text(std::size_t i) const {
  const Line& l = lines_[i];
  // An opaque line reads as empty, so it is never taken for a header, key or comment.
  if (l.opaque) return {};
  return l.shown ? std::string_view(*l.shown) : std::string_view(l.raw);
}

Document Document::Parse(std::string_view bytes) {
  Document doc;
  std::string text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    doc.encoding_ = Encoding::Utf16LeBom;
    std::u16string wide;
    wide.reserve(bytes.size() / 2);
    // Each unit is built low byte first from the bytes after the mark.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
      wide += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                    (static_cast<unsigned char>(bytes[i + 1]) << 8));
    text = utf::Utf16ToUtf8(wide);
  } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    doc.encoding_ = Encoding::Utf8Bom;
    text = bytes.substr(3);
  } else {
    text = bytes;
  }
  // Every byte is kept: what cannot be read is carried through rewrites.
  bool firstBreak = true;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::string eol = nl == std::string::npos ? "" : "\n";
    // A CR counts as part of the break only right before LF: "a=1\r\nb=2" gives "a=1" with "\r\n"
    // and "b=2" with no break.
    if (nl != std::string::npos && end > start && text[end - 1] == '\r') {
      --end;
      eol = "\r\n";
    }
    // The first break found becomes eol_, the break that every inserted line gets.
    if (!eol.empty() && firstBreak) {
      doc.eol_ = eol;
      firstBreak = false;
    }
    doc.lines_.push_back(MakeLine(text.substr(start, end - start), std::move(eol)));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  return doc;
}

void Document::Insert(std::size_t at, std::string text) {
  // A last line without a break gets one before anything follows it.
  if (at > 0 && at == lines_.size() && lines_.back().eol.empty()) lines_.back().eol = eol_;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), MakeLine(std::move(text), eol_));
}

void Document::Append(std::string text) { Insert(lines_.size(), std::move(text)); }

std::optional<Document::Located> Document::FindSection(std::string_view section) const {
  const std::string_view want = Trim(section);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const auto name = HeaderName(Text(i));
    if (!name || !EqualsNoCase(*name, want)) continue;
    std::size_t end = i + 1;
    while (end < lines_.size() && !HeaderName(Text(end))) ++end;
    return Located{i, end};
  }
  return std::nullopt;
}

std::optional<std::size_t> Document::FindKey(const Located& where, std::string_view key) const {
  const std::string_view want = Trim(key);
  for (std::size_t i = where.header + 1; i < where.end; ++i) {
    const std::string_view t = Trim(Text(i));
    if (t.empty() || IsComment(t)) continue;
    const auto eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    // Returns at the first match, so Set also edits or deletes only the first of several duplicate
    // keys.
    if (EqualsNoCase(Trim(t.substr(0, eq)), want)) return i;
  }
  return std::nullopt;
}

std::optional<std::string> Document::Get(std::string_view section, std::string_view key) const {
  const auto where = FindSection(section);
  if (!where) return std::nullopt;
  const auto line = FindKey(*where, key);
  if (!line) return std::nullopt;
  const std::string_view t = Trim(Text(*line));
  // FindKey only returns lines holding "=", so find cannot miss here; the line "k = 'a b' " gives
  // a b.
  return std::string(StripQuotes(Trim(t.substr(t.find('=') + 1))));
}

std::optional<std::vector<std::string>> Document::Section(std::string_view section) const {
  const auto where = FindSection(section);
  if (!where) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t i = where->header + 1; i < where->end; ++i) {
    if (lines_[i].opaque) continue;
    const std::string_view t = Trim(Text(i));
    if (t.empty() || IsComment(t)) continue;
    const auto eq = t.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(t);
    } else {
      std::string entry(Trim(t.substr(0, eq)));
      entry += '=';
      entry += Trim(t.substr(eq + 1));
      out.push_back(std::move(entry));
    }
  }
  return out;
}

bool Document::Set(std::string_view section, std::string_view key,
                   const std::optional<std::string>& value) {
  const std::string_view sec = Trim(section);
  const std::string_view k = Trim(key);
  // A name or value that would not read back the same is refused rather than
  // written half-way: line breaks, a "]" in a section name, "=" in a key.
  if (sec.empty() || k.empty() || HasLineBreak(sec) || HasLineBreak(k) ||
      sec.find(']') != std::string_view::npos || k.find('=') != std::string_view::npos ||
      k.front() == '[' || k.front() == ';' || (value && HasLineBreak(*value)))
    return false;

  auto where = FindSection(sec);
  // Deleting from a missing section, or deleting a missing key, leaves nothing to do and still
  // succeeds.
  if (!value) {
    if (where) {
      if (const auto line = FindKey(*where, k))
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*line));
    }
    return true;
  }
  std::string entry(k);
  entry += '=';
  entry += *value;
  if (!where) {
    // Drop trailing blank lines so repeated appends do not grow gaps.
    while (!lines_.empty() && !lines_.back().opaque && Trim(lines_.back().raw).empty()) lines_.pop_back();
    Append("[" + std::string(sec) + "]");
    Append(std::move(entry));
    return true;
  }
  if (const auto line = FindKey(*where, k)) {
    // The replaced line keeps its own break, so the file's mix of line breaks stays as it was.
    std::string eol = std::move(lines_[*line].eol);
    lines_[*line] = MakeLine(std::move(entry), std::move(eol));
    return true;
  }
  // Insert after the section's last non-blank line.
  std::size_t at = where->end;
  while (at > where->header + 1 && !lines_[at - 1].opaque && Trim(lines_[at - 1].raw).empty()) --at;
  Insert(at, std::move(entry));
  return true;
}

void Document::RemoveSection(std::string_view section) {
  // Erases the header and every line up to the next header, comments included; only the first
  // section with that name is removed.
  if (const auto where = FindSection(section))
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(where->header),
                 lines_.begin() + static_cast<std::ptrdiff_t>(where->end));
}

std::string Document::Serialize() const {
  std::string text;
  for (const auto& line : lines_) {
    text += line.raw;
    text += line.eol;
  }
  switch (encoding_) {
    case Encoding::Utf8:
      return text;
    case Encoding::Utf8Bom:
      return "\xEF\xBB\xBF" + text;
    case Encoding::Utf16LeBom: {
      // Each UTF-16 unit is written low byte first, after the FF FE mark.
      std::string out = "\xFF\xFE";
      for (const char16_t u : utf::Utf8ToUtf16(text)) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
      }
      return out;
    }
  }
  return text;
}

}  // namespace mv::ini
