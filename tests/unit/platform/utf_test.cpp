/*
 * Tests conversion between UTF-8 and UTF-16, counting and truncating by UTF-16 units or by bytes
 * without splitting a character, rejection of invalid UTF-8, and conversion to and from other
 * charsets through codec::Convert.
 */
#include <gtest/gtest.h>

#include "platform/text_codec.h"
#include "platform/utf.h"

namespace mv {
namespace {

TEST(Utf, RoundTripAndLengths) {
  const std::string text = "a中😀";
  EXPECT_EQ(utf::Utf16Length(text), 4u);  // 1 + 1 + a surrogate pair
  EXPECT_EQ(utf::Utf16ToUtf8(utf::Utf8ToUtf16(text)), text);
}

TEST(Utf, TruncationNeverSplitsACharacter) {
  struct Case {
    const char* text;
    std::size_t units;
    const char* expected;
  } cases[] = {
      {"abc", 2, "ab"}, {"a中b", 2, "a中"}, {"a😀b", 2, "a"}, {"a😀b", 3, "a😀"}, {"", 5, ""},
  };
  // The emoji takes UTF-16 units 2 and 3 after "a". A limit of 2 therefore keeps only "a", and a
  // limit of 3 takes the emoji whole.
  for (const auto& c : cases) EXPECT_EQ(utf::TruncateUtf16(c.text, c.units), c.expected) << c.text;
  // Each of these characters is three bytes in UTF-8, so 4 bytes hold one of them and 6 bytes hold
  // both.
  EXPECT_EQ(utf::TruncateBytes("中文", 4), "中");
  EXPECT_EQ(utf::TruncateBytes("中文", 6), "中文");
}

TEST(Utf, InvalidBytesBecomeReplacement) {
  EXPECT_FALSE(utf::IsValidUtf8("\xC0\xAF"));  // overlong "/"
  EXPECT_FALSE(utf::IsValidUtf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_TRUE(utf::IsValidUtf8("\xEF\xBF\xBD"));
  // The stray 0xFF becomes U+FFFD, bytes EF BF BD, while the characters on either side survive.
  EXPECT_EQ(utf::Utf16ToUtf8(utf::Utf8ToUtf16("a\xFFz")), "a\xEF\xBF\xBDz");
}

TEST(TextCodec, ConvertsToOtherCharsetsAndMarksTheUnmappable) {
  EXPECT_EQ(codec::Convert("中文", "UTF-8", "GBK"), std::string("\xD6\xD0\xCE\xC4"));
  EXPECT_EQ(codec::Convert("\xD6\xD0\xCE\xC4", "GBK", "UTF-8"), std::string("中文"));
  EXPECT_EQ(codec::Convert("a中b", "UTF-8", "ASCII"), std::string("a?b"));
  // An unknown charset yields nullopt rather than a string, whereas an unmappable character only
  // becomes "?".
  EXPECT_EQ(codec::Convert("x", "UTF-8", "NO-SUCH-CHARSET"), std::nullopt);
}

}  // namespace
}  // namespace mv
