// The service's record of what a tunnel changed, read back at its start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/tunnel_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto record = mv::service::ParseRecord(text)) {
    // What was accepted is written back the same.
    if (mv::service::ParseRecord(mv::service::SerializeRecord(*record)) != record) std::abort();
    // Names that go to the system as they are: no path, nothing but a name.
    for (const auto* name : {&record->device, &record->dnsLink})
      if (name->find_first_of("/ \n") != std::string::npos || name->size() > 15) std::abort();
    if (!record->serverRoute.empty() && record->serverRoute.find_first_not_of("0123456789.") != std::string::npos)
      std::abort();
  }
  return 0;
}
