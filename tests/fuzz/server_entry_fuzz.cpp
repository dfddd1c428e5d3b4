// Server entries as the log-in answer delivers them: the nine-value split,
// the record with its load, and the address parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "servers/server_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view entry(reinterpret_cast<const char*>(data), size);
  const auto values = mv::servers::SplitServerEntry(entry);
  // Nothing is invented: all values together are never longer than the entry.
  std::size_t total = 0;
  for (const auto& v : values) total += v.size();
  if (total > entry.size()) std::abort();
  if (const auto record = mv::servers::MakeServerRecord(entry)) {
    if (record->name.empty() || record->address.empty()) std::abort();
    if (record->regionCode < 0 || record->regionCode > 7) std::abort();
    if (record->load != mv::servers::LoadText(record->loadPercent)) std::abort();
    if (record->addressNumber != mv::servers::AddressNumber(record->address)) std::abort();
    // A parsed address prints and parses back to itself.
    if (record->addressNumber != mv::servers::kAddressNone &&
        mv::servers::AddressNumber(mv::servers::DottedAddress(record->addressNumber)) != record->addressNumber)
      std::abort();
  }
  return 0;
}
