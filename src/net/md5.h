#pragma once
// MD5 of RFC 1321, used for the password hash the back end expects.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace mv::net {

class Md5 {
 public:
  Md5();
  void Update(std::string_view bytes);
  std::array<std::uint8_t, 16> Final();

 private:
  void Block(const std::uint8_t* p);

  std::uint32_t state_[4];
  std::uint64_t bytes_ = 0;
  std::uint8_t pending_[64];
  std::size_t pendingSize_ = 0;
};

// The digest of `bytes` as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view bytes);

}  // namespace mv::net
