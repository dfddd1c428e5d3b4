// What the update reads before it trusts anything: the signature text, the
// publication sections of a version file, the pinned key's PEM form and
// the install journal, on arbitrary bytes. The first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "update/installer.h"
#include "update/signed_file.h"
#include "update/version_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mv::update;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (const auto bytes = DecodeBase64(text); bytes && bytes->size() > text.size()) std::abort();
      break;
    case 1:
      if (const auto p = ParsePublication(text)) {
        for (const auto& [name, hex] : p->sha256)
          if (name.empty() || hex.size() != 64) std::abort();
      }
      // Garbage is never proven, whatever it looks like.
      if (ProveVersionFile(text, text, PinnedUpdateKey(), 0).proven) std::abort();
      break;
    case 2:
      if (const auto key = Ed25519KeyFromPem(text); key && key->size() != 32) std::abort();
      break;
    default:
      if (const auto j = ParseJournal(text)) {
        for (const auto& f : j->files)
          if (!IsSafeRelativePath(f.first)) std::abort();
        for (const auto* names : {&j->removed, &j->madeFolders})
          for (const auto& n : *names)
            if (!IsSafeRelativePath(n)) std::abort();
        // What is read back is written the same way.
        if (ParseJournal(JournalText(*j)).has_value() == false) std::abort();
      }
      break;
  }
  return 0;
}
