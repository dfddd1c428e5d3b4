#include <gtest/gtest.h>

#include "app/scramble.h"

namespace mv {
namespace {

// Vectors worked out by hand from the cipher: the seed 8317 has 0x20 in bits
// 8..15, so the first byte is c ^ 0x20; "?@" is c = 2*31 + 3 = 65 -> 'a'.
// The key then becomes (8317 + 65) * 62113 + 18457 = 520649623, bits 8..15
// = 0x7B, and "=V" is c = 25 -> 25 ^ 0x7B = 'b'.
TEST(Descramble, HandDerivedVectors) {
  struct Case {
    const char* name;
    std::string stored;
    std::string plain;
  } cases[] = {
      {"empty", "", ""},
      {"one_byte", "?@", "a"},
      {"two_bytes", "?@=V", "ab"},
      {"odd_length_ignores_last", "?@=VZ", "ab"},
      {"single_char_is_nothing", "?", ""},
      // After "a" the key's bits 8..15 are 0x7B = 123 = 3*31 + 30 -> "@["
      // deciphers to zero and ends the text, whatever follows.
      {"zero_byte_ends_text", "?@@[=V?@", "a"},
      // "ED" is c = 8*31 + 7 = 255, i.e. -1 as a signed byte: the key must take
      // -1, not 255, for the next byte to come out as 0xEE.
      {"negative_byte_sign_extended", "ED==", "\xDF\xEE"},
      {"service_host", "=NCRBFDRCODHDOAJDQBU>ZCLD>DI=O", "127.0.0.1:18080"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescrambleBytes(c.stored), c.plain) << c.name;
}

TEST(Descramble, ChangedPairChangesEverythingAfterIt) {
  const std::string base = "=NCRBFDRCODHDOAJDQBU>ZCLD>DI=O";
  std::string changed = base;
  changed[5] = static_cast<char>(changed[5] + 1);  // third pair
  const std::string a = DescrambleBytes(base);
  const std::string b = DescrambleBytes(changed);
  ASSERT_EQ(a.substr(0, 2), b.substr(0, 2));
  for (std::size_t i = 2; i < std::min(a.size(), b.size()); ++i) EXPECT_NE(a[i], b[i]) << i;
}

TEST(Descramble, IsPure) {
  EXPECT_EQ(DescrambleBytes("?@=V"), DescrambleBytes("?@=V"));
  EXPECT_EQ(DescrambleAddress("?@=V"), "ab");
}

}  // namespace
}  // namespace mv
