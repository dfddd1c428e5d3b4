/*
 * Parses lines of a route table file into RouteRow values and provides the IPv4 helpers they rely
 * on: dotted-quad parsing and formatting, mask and prefix conversion, and splitting an address
 * range into CIDR blocks. ParseRouteLine splits a line into words, matches keywords in any case,
 * and validates net, mask and gateway before reading optional METRIC and IF pairs. All addresses
 * are host-order 32-bit numbers.
 */
#include "platform/route_table.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace mv::routes {
namespace {

// Any run of whitespace separates words, so leading, trailing and repeated blanks yield no empty
// words. An all-blank line yields an empty vector, which ParseRouteLine treats as a comment.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Only `word` is upper-cased, so `keyword` must be written in capitals: Is("Mask", "MASK") is
// true, Is("MASK", "mask") is false.
bool Is(std::string_view word, std::string_view keyword) {
  return word.size() == keyword.size() &&
         std::equal(word.begin(), word.end(), keyword.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == b;
         });
}

ParsedLine Error(std::string text) {
  ParsedLine p;
  p.kind = ParsedLine::Kind::kError;
  p.error = std::move(text);
  return p;
}

}  // namespace

std::optional<std::uint32_t> ParseDottedQuad(std::string_view text) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    std::size_t j = i;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && j - i < 4) ++j;
    unsigned part = 0;
    const auto r = std::from_chars(text.data() + i, text.data() + j, part);
    if (r.ec != std::errc() || part > 255 || j - i > 3) return std::nullopt;
    value = (value << 8) | part;
    ++parts;
    i = j;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return value;
}

std::string FormatDottedQuad(std::uint32_t a) {
  return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 255) + '.' +
         std::to_string((a >> 8) & 255) + '.' + std::to_string(a & 255);
}

std::uint32_t MaskOfPrefix(int prefix) {
  // Both ends are clamped because shifting a 32-bit 1 by 32 is undefined. Prefix 24 gives ~(2^8 -
  // 1) = 0xFFFFFF00.
  if (prefix <= 0) return 0;
  if (prefix >= 32) return 0xFFFFFFFFu;
  return ~((1u << (32 - prefix)) - 1);
}

// Counts the leading one bits, then rebuilds a mask from that count and compares. 0xFFFFFF00 gives
// 24, while 0xFF00FF00 counts 8 and fails the comparison.
std::optional<int> PrefixOfMask(std::uint32_t mask) {
  int prefix = 0;
  while (prefix < 32 && (mask & (0x80000000u >> prefix))) ++prefix;
  if (MaskOfPrefix(prefix) != mask) return std::nullopt;
  return prefix;
}

ParsedLine ParseRouteLine(std::string_view line) {
  const auto words = Words(line);
  // Words are never empty, so front() is valid. A comment marker counts only at the start of the
  // first word.
  if (words.empty() || words[0].front() == ';' || words[0].front() == '#') return {};
  RouteRow row;
  if (Is(words[0], "ADD")) {
    row.op = RouteRow::Op::kAdd;
  } else if (Is(words[0], "DELETE")) {
    row.op = RouteRow::Op::kDelete;
  } else {
    return Error("unknown command");
  }
  // The word count is checked before words[1] through words[4] are read.
  if (words.size() < 5 || !Is(words[2], "MASK")) return Error("expected <net> MASK <mask> <gateway>");
  const auto net = ParseDottedQuad(words[1]);
  const auto mask = ParseDottedQuad(words[3]);
  if (!net || !mask) return Error("bad network or mask");
  const auto prefix = PrefixOfMask(*mask);
  if (!prefix) return Error("mask is not contiguous");
  row.prefix = *prefix;
  row.network = *net & *mask;
  if (!Is(words[4], "DEFAULT")) {
    row.gateway = ParseDottedQuad(words[4]);
    if (!row.gateway) return Error("bad gateway");
  }
  std::size_t i = 5;
  bool sawMetric = false, sawIf = false;
  // Trailing words must come in keyword/value pairs, each keyword at most once. A repeated METRIC
  // falls through to "unexpected word".
  while (i < words.size()) {
    if (i + 1 >= words.size()) return Error("keyword without a value");
    const auto value = words[i + 1];
    if (Is(words[i], "METRIC") && !sawMetric) {
      sawMetric = true;
      if (!Is(value, "DEFAULT")) {
        std::uint32_t m = 0;
        // For an unsigned target, from_chars rejects a sign and overflow. The pointer check
        // rejects trailing text such as "5x".
        const auto r = std::from_chars(value.data(), value.data() + value.size(), m);
        if (r.ec != std::errc() || r.ptr != value.data() + value.size()) return Error("bad metric");
        row.metric = m;
      }
    } else if (Is(words[i], "IF") && !sawIf) {
      sawIf = true;
      if (!Is(value, "DEFAULT")) {
        if (value.size() > 15) return Error("interface name too long");
        row.interface = std::string(value);
      }
    } else {
      return Error("unexpected word");
    }
    i += 2;
  }
  // DELETE may leave out METRIC and IF; ADD must name both, though either value may be "default".
  if (row.op == RouteRow::Op::kAdd && (!sawMetric || !sawIf))
    return Error("ADD needs METRIC and IF");
  ParsedLine p;
  p.kind = ParsedLine::Kind::kRoute;
  p.row = std::move(row);
  return p;
}

// Takes the largest power-of-two block aligned at the current address that stays inside the range,
// then repeats from the block's end. For .1 to .6 this gives /32, /31, /31, /32. Using 64 bits
// lets `end` reach 2^32.
std::vector<Cidr> RangeToCidrs(std::uint32_t first, std::uint32_t last) {
  std::vector<Cidr> out;
  // An inverted range gives an empty result.
  if (first > last) return out;
  std::uint64_t at = first;
  const std::uint64_t end = std::uint64_t{last} + 1;
  while (at < end) {
    // The largest block aligned at `at` that does not run past the end.
    int size = 32;
    while (size > 0) {
      const std::uint64_t block = std::uint64_t{1} << size;
      if (at % block == 0 && at + block <= end) break;
      --size;
    }
    // The prefix is 32 minus the block's bit count, so the whole range 0 to 0xFFFFFFFF yields the
    // single entry {0, 0}.
    out.push_back({static_cast<std::uint32_t>(at), 32 - size});
    at += std::uint64_t{1} << size;
  }
  return out;
}

}  // namespace mv::routes
