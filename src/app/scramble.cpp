/*
 * Turns stored text back into bytes, one byte from each pair of characters, running a key that
 * each deciphered byte advances.
 */
#include "app/scramble.h"

#include <cstdint>

#include "platform/text_codec.h"

namespace mv {
namespace {

constexpr std::uint32_t kSeed = 8317;
constexpr std::uint32_t kMultiplier = 62113;
constexpr std::uint32_t kAddend = 18457;

}  // namespace

std::string DescrambleBytes(std::string_view stored) {
  std::string out;
  std::uint32_t key = kSeed;
  const std::size_t n = stored.size() / 2;  // an odd last byte is ignored
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = static_cast<signed char>(stored[2 * i]);
    const int lo = static_cast<signed char>(stored[2 * i + 1]);
    // Each character is taken minus 61, the pair gives hi*31+lo, and only the low 8 bits are kept;
    // "=>" gives 0*31+1 = 1.
    const auto c = static_cast<std::int8_t>(static_cast<std::uint8_t>(((hi - 61) * 31 + (lo - 61)) & 0xFF));
    const auto plain = static_cast<char>(static_cast<std::uint8_t>(c) ^ ((key >> 8) & 0xFF));
    // A zero byte ends the text without the key advancing.
    if (plain == '\0') break;
    out += plain;
    // The key takes the byte with its sign: -128..127 widened to 32 bits.
    key = (key + static_cast<std::uint32_t>(static_cast<std::int32_t>(c))) * kMultiplier + kAddend;
  }
  return out;
}

std::string DescrambleAddress(std::string_view stored) {
  // Deciphers the locale bytes of the text, not its UTF-8 bytes.
  return codec::LocaleToUtf8(DescrambleBytes(codec::Utf8ToLocale(stored)));
}

}  // namespace mv
