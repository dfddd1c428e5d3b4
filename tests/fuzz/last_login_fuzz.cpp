// The command line's record of the last log-in, read back from its folder:
// whatever is accepted is written back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/last_login.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto login = mv::cli::ParseLastLogin(text)) {
    const std::string again = mv::cli::SerializeLastLogin(*login);
    if (mv::cli::ParseLastLogin(again) != login) std::abort();
    if (login->user.empty() || login->answer.empty()) std::abort();
  }
  return 0;
}
