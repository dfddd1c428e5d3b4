#pragma once
// The system's packet filter, fed whole scripts: each one is a single
// transaction that the system takes completely or not at all.
#include <memory>
#include <string>

namespace mv::platform {

struct FilterResult {
  bool ok = false;
  std::string error;  // what the filter said when it refused
};

class PacketFilter {
 public:
  virtual ~PacketFilter() = default;
  // Runs `script` (nftables syntax) as one transaction.
  [[nodiscard]] virtual FilterResult Apply(const std::string& script) = 0;
};

// nftables through its library, in this process.
std::shared_ptr<PacketFilter> MakeNftFilter();

}  // namespace mv::platform
