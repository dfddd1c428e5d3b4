// Network adapters through GetAdaptersInfo. An adapter is named either by
// its adapter name (the "{GUID}") or by its description.
#include "platform/net_interfaces.h"

#include <winsock2.h>
#include <iphlpapi.h>

#include <vector>

namespace mv::platform {
namespace {

class WinNetInterfaces final : public NetInterfaces {
 public:
  bool Exists(const std::string& name) override { return Find(name, nullptr); }

  std::string IPv4Address(const std::string& name) override {
    std::string address;
    if (!Find(name, &address)) return "";
    return address.empty() ? "0.0.0.0" : address;
  }

 private:
  static bool Find(const std::string& name, std::string* address) {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    DWORD rc;
    do {
      buf.resize(size);
      rc = ::GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buf.data()), &size);
    } while (rc == ERROR_BUFFER_OVERFLOW);
    if (rc != ERROR_SUCCESS) return false;
    for (auto* a = reinterpret_cast<IP_ADAPTER_INFO*>(buf.data()); a; a = a->Next) {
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

std::shared_ptr<NetInterfaces> MakeSystemNetInterfaces() { return std::make_shared<WinNetInterfaces>(); }

}  // namespace mv::platform
