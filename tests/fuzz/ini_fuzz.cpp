// The INI parser and editor take files from disk that anyone may have
// edited by hand: no input may crash them, and an edit must read back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/ini_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  mv::ini::Document doc = mv::ini::Document::Parse(bytes);
  // A file that is not UTF-16 comes back byte for byte, whatever it holds.
  if (doc.encoding() != mv::ini::Encoding::Utf16LeBom && doc.Serialize() != bytes) std::abort();
  (void)doc.Get("Setting", "language");
  (void)doc.Section("String");
  (void)doc.Section("IDS");
  // What was stored must come back, and the rest of the file must survive a
  // round trip through Serialize.
  const auto before = doc.Get("URL", "site");
  if (doc.Set("Setting", "fuzz_key", "v a l=ue")) {
    const mv::ini::Document again = mv::ini::Document::Parse(doc.Serialize());
    if (again.Get("Setting", "fuzz_key") != std::optional<std::string>("v a l=ue")) std::abort();
    if (again.Get("URL", "site") != before) std::abort();
  }
  doc.RemoveSection("String");
  (void)doc.Serialize();
  return 0;
}
