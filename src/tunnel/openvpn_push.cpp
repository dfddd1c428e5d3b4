/*
 * Reads the DNS servers and IPv6 use from an OpenVPN output line that reports a PUSH_REPLY.
 * ParsePushReply splits the options at commas and each option at spaces, and hands every address
 * it finds to AddServer, which files it as IPv4 or IPv6 by its form, skips duplicates and keeps at
 * most eight per list. Merge goes through the same AddServer, so these limits also hold across
 * messages.
 */
#include "tunnel/openvpn_push.h"

#include <algorithm>

#include "platform/route_table.h"

namespace mv::tunnel {
namespace {

constexpr std::size_t kMaxServers = 8;

// Accepts only when formatting the parsed value gives back exactly the text, so any other spelling
// of the address is refused.
bool IsDottedQuad(std::string_view text) {
  const auto value = routes::ParseDottedQuad(text);
  return value && routes::FormatDottedQuad(*value) == text;
}

// Hex groups and colons (an embedded IPv4 tail too); nothing more is asked
// of it here: whoever uses it checks it again.
bool IsIPv6(std::string_view text) {
  if (text.size() < 2 || text.size() > 45 || std::count(text.begin(), text.end(), ':') < 2) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  });
}

// Splits at spaces only, skipping runs of them; text of nothing but spaces gives no words.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

void AddServer(PushedOptions& out, std::string_view address) {
  // The list follows the address's form, not the directive: a dotted address pushed as DNS6 lands
  // in dns4.
  auto& list = IsDottedQuad(address) ? out.dns4 : out.dns6;
  if (!IsDottedQuad(address) && !IsIPv6(address)) return;
  if (list.size() < kMaxServers && std::find(list.begin(), list.end(), address) == list.end())
    list.emplace_back(address);
}

}  // namespace

void PushedOptions::Merge(const PushedOptions& more) {
  for (const auto& a : more.dns4) AddServer(*this, a);
  for (const auto& a : more.dns6) AddServer(*this, a);
  ipv6 = ipv6 || more.ipv6;
}

std::optional<PushedOptions> ParsePushReply(std::string_view line) {
  constexpr std::string_view kMarker = "PUSH_REPLY,";
  const auto at = line.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view options = line.substr(at + kMarker.size());
  // OpenVPN quotes the message in its report.
  if (const auto quote = options.find('\''); quote != std::string_view::npos) options = options.substr(0, quote);
  while (!options.empty() && (options.back() == '\r' || options.back() == '\n')) options.remove_suffix(1);

  PushedOptions out;
  while (!options.empty()) {
    const auto comma = options.find(',');
    const auto words = Words(options.substr(0, comma));
    options.remove_prefix(comma == std::string_view::npos ? options.size() : comma + 1);
    if (words.empty()) continue;
    if (words.size() == 3 && words[0] == "dhcp-option" && (words[1] == "DNS" || words[1] == "DNS6")) {
      AddServer(out, words[2]);
    } else if (words.size() >= 5 && words[0] == "dns" && words[1] == "server" && words[3] == "address") {
      // "dns server <n> address <addr> [<addr> ...]"
      for (std::size_t i = 4; i < words.size(); ++i) {
        std::string_view address = words[i];
        // An address may carry a port: "[v6]:53" or "v4:53".
        if (!address.empty() && address.front() == '[') {
          const auto close = address.find(']');
          // A bracket with no closing one leaves an empty address, which AddServer refuses.
          address = close == std::string_view::npos ? std::string_view() : address.substr(1, close - 1);
        } else if (std::count(address.begin(), address.end(), ':') == 1) {
          address = address.substr(0, address.find(':'));
        }
        AddServer(out, address);
      }
    } else if (words[0] == "ifconfig-ipv6" || words[0] == "route-ipv6") {
      out.ipv6 = true;
    }
  }
  return out;
}

}  // namespace mv::tunnel
