#pragma once
// Wiping secrets (passwords, keys) from memory once they are no longer
// needed, in a way the compiler does not drop as a dead store.
#include <string>

namespace mv::secret {

inline void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = '\0';
  s.clear();
}

}  // namespace mv::secret
