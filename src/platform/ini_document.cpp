#include "platform/ini_document.h"

#include <algorithm>

#include "platform/utf.h"

namespace mv::ini {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsComment(std::string_view t) { return !t.empty() && t.front() == ';'; }

// The name of a "[name]" line, or nullopt when the line is no header.
std::optional<std::string_view> HeaderName(std::string_view line) {
  const std::string_view t = Trim(line);
  if (t.empty() || t.front() != '[') return std::nullopt;
  std::string_view inner = t.substr(1);
  if (const auto close = inner.find(']'); close != std::string_view::npos)
    inner = inner.substr(0, close);
  return Trim(inner);
}

std::string_view StripQuotes(std::string_view v) {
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
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

Document Document::Parse(std::string_view bytes) {
  Document doc;
  std::string text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    doc.encoding_ = Encoding::Utf16LeBom;
    std::u16string wide;
    wide.reserve(bytes.size() / 2);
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
  if (!utf::IsValidUtf8(text)) text = utf::Utf16ToUtf8(utf::Utf8ToUtf16(text));
  // A NUL ends the text, as it would for the C functions the format comes from.
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);

  doc.crlf_ = text.find("\r\n") != std::string::npos;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    doc.lines_.push_back(std::move(line));
    start = end + 1;
  }
  return doc;
}

std::optional<Document::Located> Document::FindSection(std::string_view section) const {
  const std::string_view want = Trim(section);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const auto name = HeaderName(lines_[i]);
    if (!name || !EqualsNoCase(*name, want)) continue;
    std::size_t end = i + 1;
    while (end < lines_.size() && !HeaderName(lines_[end])) ++end;
    return Located{i, end};
  }
  return std::nullopt;
}

std::optional<std::size_t> Document::FindKey(const Located& where, std::string_view key) const {
  const std::string_view want = Trim(key);
  for (std::size_t i = where.header + 1; i < where.end; ++i) {
    const std::string_view t = Trim(lines_[i]);
    if (t.empty() || IsComment(t)) continue;
    const auto eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    if (EqualsNoCase(Trim(t.substr(0, eq)), want)) return i;
  }
  return std::nullopt;
}

std::optional<std::string> Document::Get(std::string_view section, std::string_view key) const {
  const auto where = FindSection(section);
  if (!where) return std::nullopt;
  const auto line = FindKey(*where, key);
  if (!line) return std::nullopt;
  const std::string_view t = Trim(lines_[*line]);
  return std::string(StripQuotes(Trim(t.substr(t.find('=') + 1))));
}

std::optional<std::vector<std::string>> Document::Section(std::string_view section) const {
  const auto where = FindSection(section);
  if (!where) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t i = where->header + 1; i < where->end; ++i) {
    const std::string_view t = Trim(lines_[i]);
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
    while (!lines_.empty() && Trim(lines_.back()).empty()) lines_.pop_back();
    lines_.push_back("[" + std::string(sec) + "]");
    lines_.push_back(std::move(entry));
    return true;
  }
  if (const auto line = FindKey(*where, k)) {
    lines_[*line] = std::move(entry);
    return true;
  }
  // Insert after the section's last non-blank line.
  std::size_t at = where->end;
  while (at > where->header + 1 && Trim(lines_[at - 1]).empty()) --at;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
  return true;
}

void Document::RemoveSection(std::string_view section) {
  if (const auto where = FindSection(section))
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(where->header),
                 lines_.begin() + static_cast<std::ptrdiff_t>(where->end));
}

std::string Document::Serialize() const {
  const char* eol = crlf_ ? "\r\n" : "\n";
  std::string text;
  for (const auto& line : lines_) {
    text += line;
    text += eol;
  }
  switch (encoding_) {
    case Encoding::Utf8:
      return text;
    case Encoding::Utf8Bom:
      return "\xEF\xBB\xBF" + text;
    case Encoding::Utf16LeBom: {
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
