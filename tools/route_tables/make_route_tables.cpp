// Writes the region route tables from the GeoIP country database:
//   mv_route_tables [GeoIP.dat] [output folder]
// (defaults: /usr/share/GeoIP/GeoIP.dat and the current directory).
// Each region table adds the region's address ranges through the default
// route as it was before the tunnel; addroute.tem and delroute.tem add and
// delete the ranges of the mainland.
#include <GeoIP.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/route_table.h"

namespace {

using mv::routes::Cidr;

// Inclusive span of addresses as 32-bit numbers; last is the final address, not one past it.
struct Range {
  std::uint32_t first;
  std::uint32_t last;
};

// Address ranges per country code, adjacent blocks joined.
std::map<std::string, std::vector<Range>> ReadCountries(GeoIP* gi) {
  std::map<std::string, std::vector<Range>> out;
  // Kept 64-bit so that stepping past the last block reaches 2^32 and ends the loop instead of
  // wrapping to zero.
  std::uint64_t ip = 0;
  while (ip <= 0xFFFFFFFFull) {
    const int id = GeoIP_id_by_ipnum(gi, static_cast<unsigned long>(ip));
    int prefix = GeoIP_last_netmask(gi);
    // An unusable netmask is treated as a single address, so the walk still moves forward by one.
    if (prefix < 1 || prefix > 32) prefix = 32;
    const std::uint64_t size = std::uint64_t{1} << (32 - prefix);
    const std::uint64_t block = ip & ~(size - 1);
    const char* code = id > 0 ? GeoIP_code_by_id(id) : nullptr;
    if (code) {
      auto& ranges = out[code];
      const auto first = static_cast<std::uint32_t>(block);
      const auto last = static_cast<std::uint32_t>(block + size - 1);
      // Blocks come in rising order, so a country's new block can only join its last range;
      // widening to 64 bits avoids overflow at 255.255.255.255.
      if (!ranges.empty() && std::uint64_t{ranges.back().last} + 1 == first) {
        ranges.back().last = last;
      } else {
        ranges.push_back({first, last});
      }
    }
    ip = block + size;
  }
  return out;
}

bool WriteTable(const std::string& path, const std::vector<Range>& ranges, const char* op,
                const std::string& what) {
  std::ofstream out(path, std::ios::binary);
  if (!out) return false;
  out << "; " << what << "\n; made by mv_route_tables from the GeoIP country data\n";
  std::size_t lines = 0;
  for (const auto& r : ranges) {
    // Each range is split back into network/prefix blocks, one route line per block.
    for (const Cidr& c : mv::routes::RangeToCidrs(r.first, r.last)) {
      out << op << ' ' << mv::routes::FormatDottedQuad(c.network) << " MASK "
          << mv::routes::FormatDottedQuad(mv::routes::MaskOfPrefix(c.prefix))
          << " default METRIC default IF default\n";
      ++lines;
    }
  }
  std::printf("%s: %zu routes\n", path.c_str(), lines);
  // The stream state after all writes reports any failure; the route count is printed either way.
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string db = argc > 1 ? argv[1] : "/usr/share/GeoIP/GeoIP.dat";
  const std::string dir = argc > 2 ? std::string(argv[2]) + "/" : "";
  GeoIP* gi = GeoIP_open(db.c_str(), GEOIP_STANDARD | GEOIP_SILENCE);
  if (!gi) {
    std::fprintf(stderr, "cannot open %s\n", db.c_str());
    return 1;
  }
  const auto countries = ReadCountries(gi);
  GeoIP_delete(gi);
  auto ranges = [&countries](const char* code) {
    const auto it = countries.find(code);
    // A code absent from the data gives an empty list, so its table holds only the header lines
    // and still counts as written.
    return it == countries.end() ? std::vector<Range>{} : it->second;
  };
  // Every table is attempted even after a failure; any failure gives exit status 1.
  bool ok = true;
  ok &= WriteTable(dir + "china.tem", ranges("CN"), "ADD", "region 中国: its addresses outside the tunnel");
  ok &= WriteTable(dir + "taiwan.tem", ranges("TW"), "ADD", "region 台湾: its addresses outside the tunnel");
  ok &= WriteTable(dir + "japan.tem", ranges("JP"), "ADD", "region 日本: its addresses outside the tunnel");
  ok &= WriteTable(dir + "korea.tem", ranges("KR"), "ADD", "region 韩国: its addresses outside the tunnel");
  ok &= WriteTable(dir + "addroute.tem", ranges("CN"), "ADD", "mainland addresses outside the tunnel");
  ok &= WriteTable(dir + "delroute.tem", ranges("CN"), "DELETE", "mainland addresses back to normal");
  return ok ? 0 : 1;
}
