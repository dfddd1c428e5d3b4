/*
 * Tests how a server entry of "|"-separated "name,value" items becomes a ServerRecord and its list
 * columns. It also covers how load, region, address and connection-type values are derived, and
 * which connection types an account may choose. Item names are ignored, as only each item's
 * position counts.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "servers/connection_types.h"
#include "servers/server_record.h"

namespace mv::servers {
namespace {

TEST(ServerEntry, NineItemsGiveTheWholeRecord) {
  // An empty description becomes "unknown" and latency starts empty. Load is 50*100/200 = 25,
  // shown as "25 %", and 香港 gives region 0.
  const auto r = MakeServerRecord("area,香港|name,HK-01|ip,10.1.2.3|desc,|use,1|load,50|max,200|udp,1194|tcp,443");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "HK-01");
  EXPECT_EQ(r->description, "unknown");
  EXPECT_EQ(r->latency, "");
  EXPECT_EQ(r->load, "25 %");
  EXPECT_EQ(r->address, "10.1.2.3");
  EXPECT_EQ(r->availability, "1");
  EXPECT_EQ(r->region, "0");
  EXPECT_EQ(r->regionCode, 0);
  EXPECT_EQ(r->udpPort, "1194");
  EXPECT_EQ(r->tcpPort, "443");
  EXPECT_EQ(r->addressNumber, AddressNumber("10.1.2.3"));
  // The columns in list order.
  const char* columns[] = {"HK-01", "unknown", "", "25 %", "10.1.2.3", "1", "0", "1194", "443"};
  for (int c = 0; c < kColumnCount; ++c) EXPECT_EQ(r->Column(c), columns[c]) << c;
}

TEST(ServerEntry, ValuesAfterTheFirstCommaAndItemsWithoutComma) {
  // An item without a comma is its own value ("b"). A leading comma leaves the rest ("c"), and a
  // trailing comma leaves "".
  const auto v = SplitServerEntry("a,x,y|b|,c|d,|e,5|f,6|g,7|h,8|i,9|j,10");
  EXPECT_EQ(v[0], "x,y");
  EXPECT_EQ(v[1], "b");
  EXPECT_EQ(v[2], "c");
  EXPECT_EQ(v[3], "");
  EXPECT_EQ(v[7], "8");
  // Value 9 is the whole rest: further "|" stay in it.
  EXPECT_EQ(v[8], "9|j,10");
}

// k items, k = 1..9: values 1..k-1 as sent, k..8 empty, value 9 the last item's.
TEST(ServerEntry, ShortEntriesKeepTheirLastItemAsValueNine) {
  for (int k = 1; k <= 9; ++k) {
    std::string entry;
    // For k = 3 the entry is "n,v1|n,v2|n,v3". Values 1 and 2 are v1 and v2, values 3 to 8 are
    // empty, and value 9 is v3.
    for (int i = 1; i <= k; ++i) entry += (i > 1 ? "|" : "") + std::string("n,v") + std::to_string(i);
    const auto v = SplitServerEntry(entry);
    for (int i = 1; i <= 8; ++i) {
      const std::string want = (i < k) ? "v" + std::to_string(i) : "";
      EXPECT_EQ(v[i - 1], want) << "k=" << k << " value " << i;
    }
    EXPECT_EQ(v[8], "v" + std::to_string(k)) << "k=" << k;
    // Three items or fewer leave the address empty: the entry is dropped.
    EXPECT_EQ(MakeServerRecord(entry).has_value(), k >= 4) << "k=" << k;
  }
}

TEST(ServerEntry, EntriesWithoutNameOrAddressAreDropped) {
  // An empty name or an empty address gives no record.
  EXPECT_FALSE(MakeServerRecord("r,日本|n,|a,1.2.3.4|d,x|u,1|l,1|c,2|p,1|q,2"));
  EXPECT_FALSE(MakeServerRecord("r,日本|n,JP|a,|d,x|u,1|l,1|c,2|p,1|q,2"));
  EXPECT_FALSE(MakeServerRecord(""));
  // An address that does not parse is kept, with all bits set as item data.
  const auto bad = MakeServerRecord("r,日本|n,JP|a,not-an-ip|d,x|u,-1|l,1|c,2|p,1|q,2");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->addressNumber, kAddressNone);
  EXPECT_TRUE(bad->NotInUse());
}

struct LoadCase {
  const char* current;
  const char* capacity;
  int load;
  const char* text;
};

TEST(ServerEntry, Load) {
  // Load is current*100/capacity, truncated toward zero: 2*100/3 = 66 and -2*100/3 = -66. A
  // missing, zero or non-numeric operand gives 0, and only leading digits are read. The result is
  // held within int: 2147483647/1 stops at INT_MAX, and 2147483647/2147483647 still gives 100.
  const LoadCase cases[] = {
      {"50", "200", 25, "25 %"},
      {"150", "100", 150, "150 %"},
      {"37", "100", 37, "37 %"},
      {"2", "3", 66, "66 %"},         // truncated
      {"-2", "3", -66, "-66 %"},      // towards zero
      {"", "100", 0, "0 %"},          // missing number
      {"50", "", 0, "0 %"},
      {"50", "0", 0, "0 %"},          // capacity 0
      {"abc", "100", 0, "0 %"},       // no leading digits
      {"50x", "100y", 50, "50 %"},    // leading digits only
      // Near the integer limits: computed without wrapping.
      {"2147483647", "2147483647", 100, "100 %"},
      {"21474837", "100", 21474837, "21474837 %"},
      {"2147483647", "1", INT_MAX, "2147483647 %"},
      {"-2147483648", "1", INT_MIN, "-2147483648 %"},
      {"-2147483648", "-1", INT_MAX, "2147483647 %"},
      {"99999999999", "99999999999", 100, "100 %"},  // both saturate alike
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComputeLoad(c.current, c.capacity), c.load) << c.current << "/" << c.capacity;
    EXPECT_EQ(LoadText(ComputeLoad(c.current, c.capacity)), c.text) << c.current << "/" << c.capacity;
  }
}

TEST(ServerEntry, RegionCodes) {
  // Only exact names match. A trailing space, the traditional-script form, a Latin code and the
  // empty name all give 7. RegionName maps 0 to 6 back to names and gives "" outside that range.
  const std::pair<const char*, int> cases[] = {
      {"香港", 0}, {"日本", 1}, {"韩国", 2}, {"美国", 3}, {"台湾", 4}, {"电信", 5}, {"联通", 6},
      {"", 7},     {"香港 ", 7}, {"韓國", 7}, {"HK", 7},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(RegionCode(name), code) << name;
  for (int code = 0; code < 7; ++code) EXPECT_EQ(RegionCode(RegionName(code)), code);
  EXPECT_EQ(RegionName(7), "");
  EXPECT_EQ(RegionName(-1), "");
}

TEST(ServerEntry, AddressNumbers) {
  const std::pair<const char*, std::string> cases[] = {
      {"10.1.2.3", "10.1.2.3"},   {"255.255.255.254", "255.255.255.254"},
      {"0.0.0.0", "0.0.0.0"},     {"10.1.2.3 ", "10.1.2.3"},
      {"10.258", "10.0.1.2"},     {"10.1.515", "10.1.2.3"},
      {"0x0a.010.0.1", "10.8.0.1"}, {"167772161", "10.0.0.1"},
  };
  for (const auto& [text, dotted] : cases) EXPECT_EQ(DottedAddress(AddressNumber(text)), dotted) << text;
  // Network byte order: the first byte in memory is the first part.
  const std::uint32_t n = AddressNumber("1.2.3.4");
  // Reading the raw bytes checks their order in memory whatever the host's byte order.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&n);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[3], 4);
  // A leading space, a trailing non-space, a part over 255, an invalid octal digit, extra or empty
  // parts, a bare 0x and a number too large all give kAddressNone.
  for (const char* bad : {"", "1.2.3.4.5", "256.1.1.1", "1.2.3.", "a.b.c.d", "1.2.3.4x", " 1.2.3.4", "08.1.1.1",
                          "0x", "1..2.3", "99999999999"}) {
    EXPECT_EQ(AddressNumber(bad), kAddressNone) << bad;
  }
}

TEST(ConnectionTypes, Names) {
  // Only types 1, 3, 4 and 5 have names; 2 and any value outside give "".
  const std::pair<int, const char*> cases[] = {{1, "PPTP"}, {3, "L2TP"}, {4, "Openvpn_UDP"}, {5, "Openvpn_TCP"},
                                               {0, ""},     {2, ""},     {6, ""},            {-1, ""}};
  for (const auto& [type, name] : cases) EXPECT_EQ(ConnectionTypeName(type), name) << type;
}

TEST(ConnectionTypes, AllowedForTheAccount) {
  struct Case {
    const char* account;
    int remembered;
    bool openVpn;
    int type;
    int radio;
    const char* tip;
  };
  // Only the exact account "free" turns OpenVPN off, yet a remembered type of 1, 3, 4 or 5 stays
  // selected even then. Any other remembered type falls back to 1 (PPTP), and the radio and tip
  // key follow the selected type.
  const Case cases[] = {
      {"free", 0, false, 1, kRadioPptp, "str_con_type_tip_0"},
      {"free", 3, false, 3, kRadioL2tp, "str_con_type_tip_1"},
      {"free", 4, false, 4, kRadioOpenVpnUdp, "str_con_type_tip_2"},  // checked though disabled
      {"free", 5, false, 5, kRadioOpenVpnTcp, "str_con_type_tip_3"},
      {"vip", 5, true, 5, kRadioOpenVpnTcp, "str_con_type_tip_3"},
      {"Free", 4, true, 4, kRadioOpenVpnUdp, "str_con_type_tip_2"},  // exactly "free" only
      {"", 2, true, 1, kRadioPptp, "str_con_type_tip_0"},
      {"vip", 99, true, 1, kRadioPptp, "str_con_type_tip_0"},
  };
  for (const auto& c : cases) {
    const auto a = SetAllowedConnectionTypes(c.account, c.remembered);
    EXPECT_EQ(a.openVpnEnabled, c.openVpn) << c.account << " " << c.remembered;
    EXPECT_EQ(a.selectedType, c.type) << c.account << " " << c.remembered;
    EXPECT_EQ(a.checkedRadio, c.radio) << c.account << " " << c.remembered;
    EXPECT_EQ(a.tipKey, c.tip) << c.account << " " << c.remembered;
  }
}

}  // namespace
}  // namespace mv::servers
