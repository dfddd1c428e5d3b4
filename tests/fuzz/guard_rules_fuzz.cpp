// The leak protection's table from what comes from disk (a route table)
// and from the network (a server's push): the ranges it lets out directly
// are sorted and apart, and whatever the input, the script stays one table
// with its braces in balance and no statement of the input's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/guard_rules.h"
#include "tunnel/openvpn_push.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  mv::service::GuardPlan plan;
  plan.type = 4;
  plan.server = "198.19.0.2";
  plan.port = 1194;
  plan.device = "marevo0";
  plan.direct = mv::service::TableNetworks(text);
  const auto ranges = mv::service::MergeNetworks(plan.direct);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].first > ranges[i].second) std::abort();
    if (i > 0 && ranges[i].first <= std::uint64_t{ranges[i - 1].second} + 1) std::abort();
  }
  if (auto pushed = mv::tunnel::ParsePushReply(text)) {
    plan.dns4 = pushed->dns4;
    plan.dns6 = pushed->dns6;
  }
  const std::string script = mv::service::GuardScript(plan);
  long depth = 0;
  for (const char c : script) {
    depth += c == '{' ? 1 : c == '}' ? -1 : 0;
    if (depth < 0) std::abort();
  }
  if (depth != 0 || script.find("table inet marevo_guard {") != script.rfind("table inet marevo_guard {"))
    std::abort();
  for (const char* foreign : {"flush", "delete rule", "include", "define"})
    if (script.find(foreign) != std::string::npos) std::abort();
  return 0;
}
