// Language tables are data files: a garbled one must load without harm.
#include <cstdint>
#include <string>
#include <vector>

#include "app/language.h"
#include "platform/ini_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto lines = mv::ini::Document::Parse(bytes).Section("String");
  if (lines) (void)mv::lang::ParseStringTable(*lines);
  return 0;
}
