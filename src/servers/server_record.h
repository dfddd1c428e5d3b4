#pragma once
// Server records as the log-in answer delivers them: the nine-value split of
// one server entry, the rules that drop, fill and compute the record's
// fields, region codes, address numbers and connection-type names. Pure
// functions; the rows themselves live in the UI's server list model.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mv::servers {

// Columns of a server row, in the list's order.
enum Column : int {
  kColName = 0,          // server name (item text)
  kColDescription = 1,   // description, "unknown" when sent empty
  kColLatency = 2,       // "" until a latency test writes "%dms" or the time-out text
  kColLoad = 3,          // "%d %%" of the load
  kColAddress = 4,       // dotted IPv4 as sent
  kColAvailability = 5,  // as sent; "-1" marks a server not in use
  kColRegion = 6,        // region code "0".."7"
  kColUdpPort = 7,       // OpenVPN UDP port as sent
  kColTcpPort = 8,       // OpenVPN TCP port as sent
};
inline constexpr int kColumnCount = 9;

// The item data of a row whose address does not parse.
inline constexpr std::uint32_t kAddressNone = 0xFFFFFFFFu;

// The nine values of one entry: items separated by "|", each "name,value"
// (the value is the text after the first ","; an item without "," is its
// own value). Values 1..8 are cut one after the other; once no "|" is left
// the remaining ones are empty and value 9 takes the whole rest, further
// "|" included.
std::array<std::string, 9> SplitServerEntry(std::string_view entry);

// Load percentage: current × 100 / capacity, truncated towards zero, when
// both texts are non-empty and the capacity is not 0; otherwise 0. Numbers
// are read as leading decimals (no digits gives 0). Computed in 64 bits and
// saturated to the int range, so extreme values never wrap.
int ComputeLoad(std::string_view current, std::string_view capacity);
// "%d %%" of the load: "37 %".
std::string LoadText(int load);

// Region code of a region name, compared exactly: 香港 0, 日本 1, 韩国 2,
// 美国 3, 台湾 4, 电信 5, 联通 6, anything else 7.
int RegionCode(std::string_view regionName);
// The name a code was derived from ("" for 7 and codes outside 0..7, which
// stand for any other name).
std::string_view RegionName(int code);

// The dotted-quad parser's number for an address text: IPv4 in network byte
// order (the bytes a.b.c.d in memory order). Accepts the classic forms
// (a.b.c.d, a.b.c, a.b, a; decimal, octal with 0, hex with 0x) with trailing
// blanks; anything else, the empty text included, gives kAddressNone.
std::uint32_t AddressNumber(std::string_view text);
// The dotted text of an address number ("a.b.c.d").
std::string DottedAddress(std::uint32_t addressNumber);

// One server row. Field texts are UTF-8.
struct ServerRecord {
  std::string name;
  std::string description;
  std::string latency;
  std::string load;  // the load column text
  std::string address;
  std::string availability;
  std::string region;  // the region code as decimal text
  std::string udpPort;
  std::string tcpPort;
  std::uint32_t addressNumber = kAddressNone;  // item data
  int regionCode = 7;                          // item image
  int loadPercent = 0;

  // The text of a column 0..8; "" for other indices.
  [[nodiscard]] const std::string& Column(int column) const;
  [[nodiscard]] std::string& Column(int column);
  // Availability exactly "-1".
  [[nodiscard]] bool NotInUse() const { return availability == "-1"; }
};

// The record of one entry, or nullopt when its name or its address is empty
// (such entries are dropped without a message).
[[nodiscard]] std::optional<ServerRecord> MakeServerRecord(std::string_view entry);

}  // namespace mv::servers
