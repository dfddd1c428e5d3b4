// Network adapters through GetAdaptersInfo. An adapter is named either by
// its adapter name (the "{GUID}") or by its description. The default route
// comes from GetIpForwardTable.
#include "platform/net_interfaces.h"

#include <winsock2.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "platform/win32/default_route.h"

namespace mv::win32 {

std::string DottedAddress(std::uint32_t address) {
  unsigned char b[4];
  std::memcpy(b, &address, 4);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

// Only rows with destination and mask both 0 are default routes. Rows on an interface with no
// listed adapter are skipped, and the lowest metric wins, with the earlier row kept on a tie. A
// next hop of 0 gives an empty gateway.
std::optional<platform::NetInterfaces::DefaultRoute> PickDefaultRoute(const std::vector<RouteRow>& routes,
                                                                      const std::vector<AdapterRow>& adapters) {
  const RouteRow* best = nullptr;
  const AdapterRow* bestAdapter = nullptr;
  for (const auto& r : routes) {
    if (r.destination != 0 || r.mask != 0) continue;
    const AdapterRow* adapter = nullptr;
    for (const auto& a : adapters)
      if (a.index == r.interfaceIndex) adapter = &a;
    // A tunnel's own default route must not be taken for the way out.
    if (!adapter || adapter->description.rfind("TAP", 0) == 0) continue;
    if (!best || r.metric < best->metric) {
      best = &r;
      bestAdapter = adapter;
    }
  }
  if (!best) return std::nullopt;
  return platform::NetInterfaces::DefaultRoute{best->nextHop == 0 ? "" : DottedAddress(best->nextHop),
                                               bestAdapter->name};
}

}  // namespace mv::win32

namespace mv::platform {
namespace {

// The adapter list; empty when the system gives none.
std::vector<unsigned char> AdapterList() {
  // On overflow, GetAdaptersInfo writes the needed size, so the loop grows the buffer until the
  // list fits. The entries link to each other inside this buffer, so it must outlive any walk over
  // them.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  DWORD rc;
  do {
    buf.resize(size);
    rc = ::GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buf.data()), &size);
  } while (rc == ERROR_BUFFER_OVERFLOW);
  if (rc != ERROR_SUCCESS) buf.clear();
  return buf;
}

class WinNetInterfaces final : public NetInterfaces {
 public:
  bool Exists(const std::string& name) override { return Find(name, nullptr); }

  std::string IPv4Address(const std::string& name) override {
    std::string address;
    if (!Find(name, &address)) return "";
    return address.empty() ? "0.0.0.0" : address;
  }

  std::optional<DefaultRoute> CurrentDefaultRoute() override {
    ULONG size = 0;
    std::vector<unsigned char> buf;
    // A first call without a buffer learns the size. The loop repeats because the table can grow
    // before the next call.
    DWORD rc = ::GetIpForwardTable(nullptr, &size, FALSE);
    while (rc == ERROR_INSUFFICIENT_BUFFER) {
      buf.resize(size);
      rc = ::GetIpForwardTable(reinterpret_cast<MIB_IPFORWARDTABLE*>(buf.data()), &size, FALSE);
    }
    if (rc != NO_ERROR || buf.empty()) return std::nullopt;
    std::vector<win32::RouteRow> routes;
    const auto* table = reinterpret_cast<const MIB_IPFORWARDTABLE*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& row = table->table[i];
      routes.push_back({row.dwForwardDest, row.dwForwardMask, row.dwForwardNextHop, row.dwForwardIfIndex,
                        row.dwForwardMetric1});
    }
    std::vector<win32::AdapterRow> adapters;
    const auto list = AdapterList();
    if (!list.empty())
      for (auto* a = reinterpret_cast<const IP_ADAPTER_INFO*>(list.data()); a; a = a->Next)
        adapters.push_back({a->Index, a->AdapterName, a->Description});
    return win32::PickDefaultRoute(routes, adapters);
  }

 private:
  static bool Find(const std::string& name, std::string* address) {
    const auto list = AdapterList();
    if (list.empty()) return false;
    for (auto* a = reinterpret_cast<const IP_ADAPTER_INFO*>(list.data()); a; a = a->Next) {
      if (name != a->AdapterName && name != a->Description) continue;
      if (address) {
        const std::string first = a->IpAddressList.IpAddress.String;
        *address = first == "0.0.0.0" ? "" : first;
      }
      return true;
    }
    return false;
  }
};

}  // namespace

// Each call makes a new object; the class has no fields, so nothing carries over between queries.
std::shared_ptr<NetInterfaces> MakeSystemNetInterfaces() { return std::make_shared<WinNetInterfaces>(); }

}  // namespace mv::platform
