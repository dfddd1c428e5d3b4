#pragma once
// The service addresses in version files are stored enciphered, two
// printable characters per byte; these functions turn them back into text.
#include <string>
#include <string_view>

namespace mv {

// Pure, on bytes: the deciphered bytes up to the first zero byte.
std::string DescrambleBytes(std::string_view stored);

// The stored text (UTF-8) through the locale's character set, as the service
// enciphers the locale's bytes.
std::string DescrambleAddress(std::string_view stored);

}  // namespace mv
