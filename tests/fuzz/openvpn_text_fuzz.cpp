// Text that comes from OpenVPN or from the disk on its behalf: output
// pieces, management lines and the configuration template.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tunnel/management.h"
#include "tunnel/openvpn.h"
#include "tunnel/openvpn_config.h"
#include "tunnel/openvpn_push.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto device = mv::tunnel::ReportedAdapter(text)) {
    if (device->empty() || device->find(' ') != std::string::npos) std::abort();
  }

  // A server's push: what it yields is only ever addresses, bounded.
  if (auto pushed = mv::tunnel::ParsePushReply(text)) {
    mv::tunnel::PushedOptions all;
    all.Merge(*pushed);
    all.Merge(*pushed);
    if (all != *pushed || pushed->dns4.size() > 8 || pushed->dns6.size() > 8) std::abort();
    for (const auto& list : {pushed->dns4, pushed->dns6})
      for (const auto& address : list)
        if (address.empty() || address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) std::abort();
  }

  mv::tunnel::mgmt::LineSplitter lines;
  for (std::size_t at = 0; at < text.size(); at += 7) lines.Append(text.substr(at, 7));
  while (auto line = lines.Next()) {
    (void)mv::tunnel::mgmt::Classify(*line);
    const std::string quoted = mv::tunnel::mgmt::Quote(*line);
    // A quoted value never breaks the command line it is put in.
    if (quoted.find('\n') != std::string::npos || quoted.find('\r') != std::string::npos) std::abort();
  }

  for (const bool tcp : {false, true}) {
    const std::string config = mv::tunnel::BuildClientConfig(text, "10.213.0.1", "1194", tcp);
    if (!config.empty() && config.back() != '\n') std::abort();
    if (tcp && config.find("explicit-exit-notify") != std::string::npos) std::abort();
  }

  // What a service lets OpenVPN run: a second look at the result changes
  // nothing, and every file it names lies in the data folder.
  const auto kept = mv::tunnel::CheckClientConfig(text, "");
  if (kept.ok) {
    const auto again = mv::tunnel::CheckClientConfig(kept.config, "");
    if (!again.ok || again.config != kept.config) std::abort();
  }
  const auto placed = mv::tunnel::CheckClientConfig(text, "/usr/lib/marevo/openvpn");
  if (placed.ok != kept.ok) std::abort();
  constexpr std::string_view kFolder = "/usr/lib/marevo/openvpn/";
  for (const auto& file : placed.files) {
    // A name of the folder's own: nothing above or below it.
    const std::string_view name = std::string_view(file).substr(kFolder.size());
    if (!file.starts_with(kFolder) || name.empty() || name.find('/') != std::string_view::npos || name == "..")
      std::abort();
  }
  if (!placed.ok && !placed.config.empty()) std::abort();
  return 0;
}
