/*
 * Checks Md5Hex against the seven digests of the RFC 1321 test suite. It also checks that feeding
 * Md5 one byte per Update gives the same digest as a single Update, at lengths around the 64-byte
 * block and padding limits.
 */
#include <gtest/gtest.h>

#include "net/md5.h"

namespace mv::net {
namespace {

TEST(Md5, Rfc1321TestSuite) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [input, digest] : cases) EXPECT_EQ(Md5Hex(input), digest) << input;
}

TEST(Md5, BlockBoundariesAndPiecewiseInput) {
  // Lengths around the padding limits, fed whole and byte by byte.
  for (const std::size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    std::string data(n, '\0');
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 7 + 3);
    Md5 piecewise;
    for (const char c : data) piecewise.Update(std::string_view(&c, 1));
    Md5 whole;
    whole.Update(data);
    EXPECT_EQ(piecewise.Final(), whole.Final()) << n;
  }
  // The piecewise comparison only proves consistency, so these two rows pin absolute digests for
  // 64 and 56 bytes.
  EXPECT_EQ(Md5Hex(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
  EXPECT_EQ(Md5Hex(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
}

}  // namespace
}  // namespace mv::net
