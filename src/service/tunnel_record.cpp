/*
 * Reads and writes the text form of a TunnelRecord, one key=value line per field. Parsing is
 * strict: a line without '=', an unknown or repeated key, a malformed number or an out-of-range
 * value rejects the whole record. Only owner and type must be present; every other field keeps its
 * default when absent.
 */
#include "service/tunnel_record.h"

#include <charconv>
#include <set>

#include "platform/route_table.h"

namespace mv::service {
namespace {

template <typename T>
bool Number(std::string_view text, T& out) {
  if (text.empty()) return false;
  // The whole text must be consumed, so "12x" fails because from_chars stops at 'x'.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool DeviceName(std::string_view name) {
  // An empty name passes, which lets "device=" and "dns_link=" stand for none.
  if (name.size() > 15) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool DottedQuad(std::string_view text) {
  const auto value = routes::ParseDottedQuad(text);
  // Text is accepted only if formatting the parsed value gives back the same string, so any
  // non-canonical spelling is refused.
  return value && routes::FormatDottedQuad(*value) == text;
}

}  // namespace

std::string SerializeRecord(const TunnelRecord& r) {
  return "owner=" + std::to_string(r.owner) + "\ntype=" + std::to_string(r.type) +
         "\nroute=" + std::to_string(r.route) + "\nopenvpn_pid=" + std::to_string(r.openVpnPid) +
         "\nopenvpn_start=" + std::to_string(r.openVpnStart) + "\nroutes_before=" + (r.routesBefore ? "1" : "0") +
         "\ndevice=" + r.device + "\nguard=" + (r.guard ? "1" : "0") + "\nhold=" + (r.hold ? "1" : "0") +
         "\ndns_link=" + r.dnsLink + "\nserver_route=" + r.serverRoute + "\n";
}

std::optional<TunnelRecord> ParseRecord(std::string_view text) {
  TunnelRecord r;
  std::set<std::string_view> seen;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    // A last line without a trailing newline is still read; at then passes the end and the loop
    // stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // Skipping blank lines means the final newline that SerializeRecord writes causes no error.
    if (line.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    // The views in seen point into text, which stays alive for the whole parse.
    if (!seen.insert(key).second) return std::nullopt;
    bool ok = true;
    if (key == "owner") {
      ok = Number(value, r.owner);
    } else if (key == "type") {
      ok = Number(value, r.type) && (r.type == 1 || r.type == 3 || r.type == 4 || r.type == 5);
    } else if (key == "route") {
      ok = Number(value, r.route) && r.route >= 0 && r.route <= 2;
    } else if (key == "openvpn_pid") {
      ok = Number(value, r.openVpnPid) && r.openVpnPid >= 0;
    } else if (key == "openvpn_start") {
      ok = Number(value, r.openVpnStart);
    } else if (key == "routes_before") {
      ok = value == "0" || value == "1";
      // The field may be set before the check fails, but a failed check returns nullopt anyway.
      r.routesBefore = value == "1";
    } else if (key == "device") {
      ok = DeviceName(value);
      r.device = std::string(value);
    } else if (key == "guard" || key == "hold") {
      ok = value == "0" || value == "1";
      (key == "guard" ? r.guard : r.hold) = value == "1";
    } else if (key == "dns_link") {
      ok = DeviceName(value);
      r.dnsLink = std::string(value);
    } else if (key == "server_route") {
      ok = value.empty() || DottedQuad(value);
      r.serverRoute = std::string(value);
    } else {
      ok = false;
    }
    if (!ok) return std::nullopt;
  }
  if (!seen.contains("owner") || !seen.contains("type")) return std::nullopt;
  return r;
}

}  // namespace mv::service
