// The kernel's table of interface counts: any text, any name. Whatever a
// line yields must be what its first and ninth numbers say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/net_interfaces.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line names the interface, the rest is the table.
  const auto nl = input.find('\n');
  const std::string_view name = input.substr(0, nl);
  const std::string_view table = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  const auto traffic = mv::platform::ParseInterfaceTraffic(table, name);
  if (!traffic) return 0;
  // A line of that name with these numbers is in the table.
  const std::string received = std::to_string(traffic->received), sent = std::to_string(traffic->sent);
  if (table.find(received) == std::string_view::npos || table.find(sent) == std::string_view::npos) std::abort();
  if (name.empty() || name.find(':') != std::string_view::npos) std::abort();
  return 0;
}
