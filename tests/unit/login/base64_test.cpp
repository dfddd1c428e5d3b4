#include <gtest/gtest.h>

#include <string>

#include "login/base64.h"

namespace mv::login {
namespace {

std::string Bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>((i * 37 + 11) & 0xFF);
  return s;
}

TEST(Base64Test, EncodeGroupsPaddingAndLines) {
  const Base64 b64;
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFF\xFE\x00", 3), "//4A"},
  };
  for (const auto& c : cases) EXPECT_EQ(b64.Encode(c.in), c.out) << c.in;

  // 19 full groups fill one line of 76 characters, ended by "\r\n"; the
  // partial group after it starts the next line.
  const std::string e57 = b64.Encode(Bytes(57));
  ASSERT_EQ(e57.size(), 78u);
  EXPECT_EQ(e57.substr(76), "\r\n");
  EXPECT_EQ(e57.find('\r'), 76u);

  const std::string e58 = b64.Encode(Bytes(58));
  ASSERT_EQ(e58.size(), 82u);
  EXPECT_EQ(e58.substr(0, 78), e57);
  EXPECT_EQ(e58.substr(80), "==");

  // A partial group at the end of a full line does not count: 56 bytes stay
  // on one line, 114 give two ended lines.
  EXPECT_EQ(b64.Encode(Bytes(56)).find('\r'), std::string::npos);
  const std::string e114 = b64.Encode(Bytes(114));
  EXPECT_EQ(e114.size(), 156u);
  EXPECT_EQ(e114.substr(76, 2), "\r\n");
  EXPECT_EQ(e114.substr(154), "\r\n");
}

TEST(Base64Test, DecodeTable) {
  const Base64 b64;
  struct Case {
    std::string in;
    std::string out;
    const char* why;
  } cases[] = {
      {"", "", "empty"},
      {"Zg==", "f", "two pads"},
      {"Zm8=", "fo", "one pad"},
      {"Zm9vYmFy", "foobar", "full groups"},
      {"Zm9v\r\nYmFy", "foobar", "line break between groups"},
      {"\n\r\nZm9v\n", "foo", "breaks anywhere between groups"},
      {"//4A", std::string("\xFF\xFE\x00", 3), "zero byte kept"},
      // Characters outside the alphabet take the value 255 and still make bytes.
      {"A*==", "\x0F", "foreign character"},
      {"Zm9v****", std::string("foo\xFF\xFF\xFF", 6), "foreign group"},
      // Characters with the top bit set decode like the character without it.
      {"\xDAm9v", "foo", "top bit set"},
      // The third character "=" ends the second byte, but a fourth that is
      // not "=" still gives a third byte.
      {"QQ=A", "A\xC0", "padding then a character"},
      // A group cut short by the end of the text.
      {"Zm9", "fo", "three characters"},
      {"Zm", "f", "two characters"},
      {"Zm9vZ", "foo", "one trailing character"},
  };
  for (const auto& c : cases) {
    std::size_t produced = 5;
    EXPECT_EQ(b64.Decode(c.in, &produced), c.out) << c.why;
    EXPECT_EQ(produced, 5 + c.out.size()) << c.why;
  }
}

TEST(Base64Test, RoundTripOverLineBoundaries) {
  const Base64 b64;
  for (std::size_t n = 0; n <= 200; ++n) {
    const std::string in = Bytes(n);
    EXPECT_EQ(b64.Decode(b64.Encode(in)), in) << n;
  }
}

}  // namespace
}  // namespace mv::login
