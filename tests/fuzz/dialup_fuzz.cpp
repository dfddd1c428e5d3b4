// Everything the dialer reads from disk or from other programs: phonebook
// entries, pppd/pptp/xl2tpd output, the kernel's route table and answers of
// the IKE daemon. None of it may crash the dialer, and what it writes for
// pppd must stay one option per line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/ini_document.h"
#include "platform/linux/ppp_config.h"
#include "platform/linux/ppp_progress.h"
#include "platform/linux/vici.h"

namespace ppp = mv::platform::ppp;
namespace vici = mv::platform::vici;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  const auto doc = mv::ini::Document::Parse(bytes);
  for (const char* name : {"marevo-pptp", "marevo-l2tp"}) {
    const auto parsed = ppp::ParseEntry(name, doc.Section(name).value_or(std::vector<std::string>{}), "");
    if (parsed.error != 0) continue;
    const std::string options = ppp::PppdOptions(parsed.settings, "u", "p", ppp::ToolPaths{});
    // An accepted server can never smuggle in a line or a quote.
    if (parsed.settings.server.find_first_of("\n\r\" ") != std::string::npos) std::abort();
    (void)ppp::Xl2tpdConf(parsed.settings, ppp::FilesFor("/run/x", name));
    (void)vici::Encode(ppp::IkeConnection(parsed.settings));
    (void)options;
  }

  ppp::DialProgress progress;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    const auto nl = bytes.find('\n', start);
    (void)progress.Feed(std::string_view(bytes).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  const auto end = progress.Finish(static_cast<int>(size % 24), size % 2 == 0, false);
  if (end && end->error == 0) std::abort();

  (void)ppp::ParseDefaultRoute(bytes);

  if (const auto packet = vici::DecodePacket(bytes)) {
    // What decodes must encode back to the same bytes.
    if (vici::Encode(packet->message) != bytes.substr(1)) std::abort();
    (void)vici::RenderConf(packet->message);
  }
  return 0;
}
