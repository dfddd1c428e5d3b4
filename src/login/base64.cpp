/*
 * Base64 codec. The constructor builds a reverse table from the alphabet. Encode packs three bytes
 * into four characters and breaks lines. Decode walks groups of four characters and tolerates
 * short groups, line breaks and unknown characters.
 */
#include "login/base64.h"

#include <algorithm>

namespace mv::login {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kGroupsPerLine = 19;  // 76 characters

}  // namespace

Base64::Base64() {
  // 255 marks a byte that is not in the alphabet.
  table_.fill(255);
  for (std::size_t p = 0; p < kAlphabet.size(); ++p) {
    const auto c = static_cast<unsigned char>(kAlphabet[p]);
    table_[c] = static_cast<std::uint8_t>(p);
    // A byte with its top bit set decodes like the same byte without it.
    table_[c | 0x80] = static_cast<std::uint8_t>(p);
  }
}

std::string Base64::Encode(std::string_view bytes) const {
  std::string out;
  // Reserves 4 characters per 3 bytes, 2 for each "\r\n" (one every 57 input bytes), and 4 for a
  // final partial group.
  out.reserve(bytes.size() / 3 * 4 + bytes.size() / 57 * 2 + 4);
  auto at = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  std::size_t i = 0;
  std::size_t groups = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // For "Man" (0x4D 0x61 0x6E), the four 6-bit pieces give "TWFu".
    const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
    // A multiple of 57 input bytes therefore ends with "\r\n".
    if (++groups == kGroupsPerLine) {
      out += "\r\n";
      groups = 0;
    }
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and "==": "M" becomes "TQ==".
  if (rest == 1) {
    const unsigned v = at(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    const unsigned v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

std::string Base64::Decode(std::string_view text, std::size_t* produced) const {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Unknown characters read as 255; emit keeps only the low 8 bits of each shifted result.
  auto value = [&](std::size_t i) -> unsigned { return table_[static_cast<unsigned char>(text[i])]; };
  auto emit = [&](unsigned byte) {
    out += static_cast<char>(byte & 0xFF);
    if (produced) ++*produced;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    // Line breaks are skipped only where a group would start.
    if (text[i] == '\r' || text[i] == '\n') {
      ++i;
      continue;
    }
    // A group cut short by the end of the text decodes as if the missing
    // characters were padding; a lone character carries no whole byte.
    const std::size_t have = std::min<std::size_t>(4, text.size() - i);
    if (have < 2) break;
    // "TQ==" and a trailing "TQ" both decode to the one byte "M".
    const bool third = have > 2 && text[i + 2] != '=';
    const bool fourth = have > 3 && text[i + 3] != '=';
    emit(value(i) << 2 | value(i + 1) >> 4);
    if (third) emit(value(i + 1) << 4 | value(i + 2) >> 2);
    if (fourth) emit(value(i + 2) << 6 | value(i + 3));
    // Past the end when the group was short, which ends the loop.
    i += 4;
  }
  return out;
}

}  // namespace mv::login
