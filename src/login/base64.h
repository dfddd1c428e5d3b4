#pragma once
// The codec of the remembered password in "config/usr.db": the standard
// alphabet with "=" padding, lines of 76 characters ended by "\r\n". It is
// kept exactly as stored files expect it, lenient decoding included.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mv::login {

class Base64 {
 public:
  Base64();
  virtual ~Base64() = default;

  // Full groups of three bytes give four characters; "\r\n" follows every
  // 76 characters of full groups. A final partial group ends with "=" or
  // "==" and does not count towards the line.
  std::string Encode(std::string_view bytes) const;

  // Skips "\r" and "\n" between groups; characters outside the alphabet
  // decode with the value 255 and are not rejected. `produced`, when given,
  // is increased by the number of bytes made.
  std::string Decode(std::string_view text, std::size_t* produced = nullptr) const;

 private:
  std::array<std::uint8_t, 256> table_{};
};

}  // namespace mv::login
