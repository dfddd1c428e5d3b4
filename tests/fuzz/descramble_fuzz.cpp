/*
 * Fuzzes the descrambler: any stored bytes may decode, but never to more than half their length or
 * to text holding a NUL.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/scramble.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string stored(reinterpret_cast<const char*>(data), size);
  const std::string out = mv::DescrambleBytes(stored);
  if (out.size() > stored.size() / 2 || out.find('\0') != std::string::npos) std::abort();
  return 0;
}
