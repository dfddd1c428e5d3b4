// Route table lines as the route helper reads them from a table file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/route_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    const auto parsed = mv::routes::ParseRouteLine(line);
    if (parsed.kind == mv::routes::ParsedLine::Kind::kRoute) {
      const auto& row = parsed.row;
      // A parsed row is a proper network: no host bits, prefix in range.
      if (row.prefix < 0 || row.prefix > 32) std::abort();
      if ((row.network & ~mv::routes::MaskOfPrefix(row.prefix)) != 0) std::abort();
      if (mv::routes::ParseDottedQuad(mv::routes::FormatDottedQuad(row.network)) != row.network)
        std::abort();
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return 0;
}
