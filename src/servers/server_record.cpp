/*
 * Turns the server entries of the log-in answer into ServerRecord rows. SplitServerEntry cuts the
 * nine values, and MakeServerRecord drops entries without a name or address and fills the other
 * fields through ComputeLoad, LoadText, AddressNumber and RegionCode. AddressNumber reads each
 * dotted part with ParsePart and packs the parts by how many there were. The only state is the
 * per-thread empty string Column returns for unknown indices.
 */
#include "servers/server_record.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "app/settings.h"

namespace mv::servers {
namespace {

// For "a,b,c" this gives "b,c"; an item with no comma is kept whole.
std::string ItemValue(std::string_view item) {
  const auto comma = item.find(',');
  return std::string(comma == std::string_view::npos ? item : item.substr(comma + 1));
}

constexpr std::array<std::string_view, 7> kRegionNames = {
    "香港", "日本", "韩国", "美国", "台湾", "电信", "联通",
};

// The same six characters isspace accepts in the C locale; only the text after the last address
// part is checked with it.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One part of a dotted address in C notation; false on no digits or a bad digit.
bool ParsePart(std::string_view& text, std::uint64_t& value) {
  int base = 10;
  std::size_t i = 0;
  // A leading "0x" or "0X" selects hex and a lone leading "0" selects octal, with that zero read
  // as a digit: "017" gives 15.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  } else if (!text.empty() && text[0] == '0') {
    base = 8;
  }
  const std::size_t start = i;
  value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    // A digit too large for the base, such as the "8" in "08", fails the whole part rather than
    // ending it.
    if (digit >= base) return false;
    value = value * base + digit;
    if (value > 0xFFFFFFFFull) return false;
  }
  // A "0x" with nothing after it, or text with no leading digit at all, is not a part.
  if (i == start && base != 8) return false;  // "0x" alone, or no digits at all
  if (i == 0) return false;
  // Only the digits are consumed, so the caller sees the "." or the tail that follows them.
  text.remove_prefix(i);
  return true;
}

}  // namespace

std::array<std::string, 9> SplitServerEntry(std::string_view entry) {
  std::array<std::string, 9> values;
  std::string_view rest = entry;
  // Example: "a|b" gives values[0] "a", values 1 to 7 empty and values[8] "b".
  for (std::size_t i = 0; i < 8; ++i) {
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) continue;  // empty item, the rest stays
    values[i] = ItemValue(rest.substr(0, bar));
    rest.remove_prefix(bar + 1);
  }
  values[8] = ItemValue(rest);
  return values;
}

int ComputeLoad(std::string_view current, std::string_view capacity) {
  if (current.empty() || capacity.empty()) return 0;
  const std::int64_t cap = settings::ParseDecimal(capacity);
  // A capacity that reads as 0, non-digit text included, returns 0 before any division.
  if (cap == 0) return 0;
  // Example: "45" of "120" gives 4500 / 120 = 37; the clamps below only matter when the quotient
  // leaves the int range.
  const std::int64_t load = std::int64_t{settings::ParseDecimal(current)} * 100 / cap;
  if (load > INT_MAX) return INT_MAX;
  if (load < INT_MIN) return INT_MIN;
  return static_cast<int>(load);
}

std::string LoadText(int load) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d %%", load);
  return buf;
}

int RegionCode(std::string_view regionName) {
  for (std::size_t i = 0; i < kRegionNames.size(); ++i) {
    if (kRegionNames[i] == regionName) return static_cast<int>(i);
  }
  return 7;
}

std::string_view RegionName(int code) {
  if (code < 0 || code >= static_cast<int>(kRegionNames.size())) return {};
  return kRegionNames[static_cast<std::size_t>(code)];
}

std::uint32_t AddressNumber(std::string_view text) {
  std::uint64_t parts[4] = {};
  int count = 0;
  std::string_view rest = text;
  // A dot after the fourth part, as in "1.2.3.4.", comes back here with count 4 and gives
  // kAddressNone.
  while (true) {
    if (count == 4) return kAddressNone;
    if (!ParsePart(rest, parts[count])) return kAddressNone;
    ++count;
    if (!rest.empty() && rest.front() == '.') {
      rest.remove_prefix(1);
      continue;
    }
    break;
  }
  for (char c : rest) {
    if (!IsBlank(c)) return kAddressNone;
  }
  std::uint64_t host = 0;
  switch (count) {
    case 1:
      host = parts[0];
      break;
    case 2:
      if (parts[0] > 0xFF || parts[1] > 0xFFFFFF) return kAddressNone;
      host = parts[0] << 24 | parts[1];
      break;
    case 3:
      if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF) return kAddressNone;
      host = parts[0] << 24 | parts[1] << 16 | parts[2];
      break;
    default:
      for (int i = 0; i < 4; ++i) {
        if (parts[i] > 0xFF) return kAddressNone;
      }
      host = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
      break;
  }
  const unsigned char bytes[4] = {static_cast<unsigned char>(host >> 24), static_cast<unsigned char>(host >> 16),
                                  static_cast<unsigned char>(host >> 8), static_cast<unsigned char>(host)};
  std::uint32_t number;
  std::memcpy(&number, bytes, sizeof number);
  return number;
}

std::string DottedAddress(std::uint32_t addressNumber) {
  unsigned char b[4];
  // Reads the bytes in memory order, the inverse of AddressNumber's copy.
  std::memcpy(b, &addressNumber, sizeof b);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

const std::string& ServerRecord::Column(int column) const {
  // The switch lives in the non-const overload; this one reuses it and hands the reference back as
  // const.
  return const_cast<ServerRecord*>(this)->Column(column);
}

std::string& ServerRecord::Column(int column) {
  switch (column) {
    case kColName: return name;
    case kColDescription: return description;
    case kColLatency: return latency;
    case kColLoad: return load;
    case kColAddress: return address;
    case kColAvailability: return availability;
    case kColRegion: return region;
    case kColUdpPort: return udpPort;
    case kColTcpPort: return tcpPort;
    default: {
      // Cleared on each call, so text written through an earlier reference does not show up in the
      // next one.
      static thread_local std::string none;
      none.clear();
      return none;
    }
  }
}

std::optional<ServerRecord> MakeServerRecord(std::string_view entry) {
  auto v = SplitServerEntry(entry);
  // v[0] is the region name, v[1] the name and v[2] the address.
  if (v[1].empty() || v[2].empty()) return std::nullopt;
  ServerRecord r;
  r.name = std::move(v[1]);
  r.description = v[3].empty() ? std::string("unknown") : std::move(v[3]);
  r.loadPercent = ComputeLoad(v[5], v[6]);
  r.load = LoadText(r.loadPercent);
  // The number is taken before v[2] is moved into the address field.
  r.addressNumber = AddressNumber(v[2]);
  r.address = std::move(v[2]);
  r.availability = std::move(v[4]);
  r.udpPort = std::move(v[7]);
  r.tcpPort = std::move(v[8]);
  r.regionCode = RegionCode(v[0]);
  // The region column holds the code as text, such as "7".
  r.region = std::to_string(r.regionCode);
  return r;
}

}  // namespace mv::servers
