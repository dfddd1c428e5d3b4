/*
 * Measures UTF-8 text in terminal columns by decoding it one code point at a time, and uses that
 * width to pad labels and align tables while keeping ANSI colour sequences out of the measure. A
 * byte that doesn't start a valid sequence counts as one column and decoding resumes at the next
 * byte, so any input gets a width. The rest formats sizes, durations and colour thresholds.
 */
#include "cli/text_layout.h"

#include <algorithm>
#include <cstdio>

namespace mv::cli {
namespace {

// One code point from the front of `text` (advancing it); nullopt-like -1
// for a byte that does not begin a valid sequence (one byte is taken).
long NextCodePoint(std::string_view& text) {
  // Only called on non-empty text. The lead byte fixes the length: 0xxxxxxx one, 110xxxxx two,
  // 1110xxxx three, 11110xxx four; a continuation byte or 0xF8 and up gives zero.
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t length = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (length == 0 || length > text.size()) {
    text.remove_prefix(1);
    return -1;
  }
  // For example "é" is C3 A9: 0x03 comes from the lead, then (0x03 << 6) | 0x29 = 0xE9.
  long cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // A bad continuation consumes only the lead byte, so the next byte is decoded afresh.
    if ((b & 0xC0) != 0x80) {
      text.remove_prefix(1);
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms and surrogates are not characters.
  static constexpr long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // C0 80 decodes to 0, which is below 0x80, and so counts two columns, one per byte.
  if (cp < kMin[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    text.remove_prefix(1);
    return -1;
  }
  text.remove_prefix(length);
  return cp;
}

bool IsWide(long cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) || (cp >= 0x3041 && cp <= 0x33FF) ||
         (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
         (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
         (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

// ESC is a control character but the rest of a colour sequence is not, so RenderTable measures the
// text without its colour.
bool TakesNoColumn(long cp) {
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (cp >= 0x0300 && cp <= 0x036F) || cp == 0x200B ||
         (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0x20D0 && cp <= 0x20FF);
}

std::string Sequence(Colour c) {
  switch (c) {
    case Colour::kGreen: return "\x1b[32m";
    case Colour::kYellow: return "\x1b[33m";
    case Colour::kRed: return "\x1b[31m";
    case Colour::kDim: return "\x1b[2m";
    case Colour::kNone: break;
  }
  return "";
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty()) {
    const long cp = NextCodePoint(text);
    if (cp < 0) {
      ++width;
    } else if (!TakesNoColumn(cp)) {
      width += IsWide(cp) ? 2 : 1;
    }
  }
  return width;
}

// Text already at or past width comes back unchanged, never cut.
std::string PadRight(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t used = DisplayWidth(text);
  if (used < width) out.append(width - used, ' ');
  return out;
}

// Rows may differ in length: the column count is the longest row's, and shorter rows just end.
std::string RenderTable(const std::vector<std::vector<Cell>>& rows, bool colours) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], DisplayWidth(row[c].text));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      const Cell& cell = row[c];
      const bool last = c + 1 == row.size();
      // Empty cells are never painted, so no bare colour and reset pair appears.
      const bool painted = colours && cell.colour != Colour::kNone && !cell.text.empty();
      line += painted ? Sequence(cell.colour) + cell.text + "\x1b[0m" : cell.text;
      // The padding stays outside the colour.
      if (!last) line.append(widths[c] - DisplayWidth(cell.text) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Trimming also drops the padding before an empty last cell.
    out += line + "\n";
  }
  return out;
}

std::string ByteCount(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  // 1500 bytes gives 1.5 kB; the loop never goes past EB.
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  // Rounded first, so that 999950 shows as "1.0 MB", not "1000.0 kB".
  while (unit + 1 < std::size(kUnits) && value >= 999.95) {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string Duration(std::int64_t seconds) {
  // Smaller units are cut, not rounded: 3725 seconds is "1h 02m"; negative input shows as "0s".
  if (seconds < 0) seconds = 0;
  char text[32];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(seconds));
  } else if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%lldm %02llds", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else if (seconds < 86400) {
    std::snprintf(text, sizeof text, "%lldh %02lldm", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds % 3600 / 60));
  } else {
    std::snprintf(text, sizeof text, "%lldd %02lldh", static_cast<long long>(seconds / 86400),
                  static_cast<long long>(seconds % 86400 / 3600));
  }
  return text;
}

Colour LatencyColour(int latencyMs) {
  if (latencyMs < 0) return Colour::kRed;
  return latencyMs < 100 ? Colour::kGreen : latencyMs < 200 ? Colour::kYellow : Colour::kRed;
}

Colour LoadColour(int loadPercent) {
  // 59 is green, 60 to 89 yellow, 90 and up red.
  return loadPercent < 60 ? Colour::kGreen : loadPercent < 90 ? Colour::kYellow : Colour::kRed;
}

}  // namespace mv::cli
