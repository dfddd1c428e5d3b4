/*
 * Renders a control::State for the status command, either as label and value lines in the user's
 * language or as one JSON line. Both describe the tunnel only when the phase isn't idle and Known
 * holds; otherwise StatusText names just the state, or gives a single owner line for another
 * user's tunnel that has no address. StatusContext supplies what State lacks: the server's name,
 * the current time and a local-time formatter.
 */
#include "cli/status_view.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/language.h"
#include "cli/arguments.h"
#include "cli/text_layout.h"

namespace mv::cli {
namespace {

using Json = nlohmann::ordered_json;

// A value outside the switch falls back to the idle text.
const char* PhaseKey(control::Phase phase) {
  switch (phase) {
    case control::Phase::kIdle: return "str_un_connected";
    case control::Phase::kConnecting: return "str_connecting";
    case control::Phase::kConnected: return "str_connect_ok";
    case control::Phase::kDisconnecting: return "str_disconnecing";
    case control::Phase::kReconnecting: return "str_reconnecting";
    case control::Phase::kHeld: return "str_link_held";
  }
  return "str_un_connected";
}

// The caption of the type's button in the window ("OpenVPN-UDP" ...).
std::string TypeCaption(int type, const tunnel::Translator& translate) {
  // Types other than 1, 3, 4 and 5 get an empty caption; an empty translation falls back to
  // TypeWord.
  const char* id = type == 1 ? "1016" : type == 3 ? "1017" : type == 4 ? "1018" : type == 5 ? "1051" : nullptr;
  if (!id) return {};
  const std::string caption = translate(std::string("IDS:") + id);
  return caption.empty() ? TypeWord(type) : caption;
}

bool Known(const control::State& s) { return s.owner != control::Owner::kNone && !s.address.empty(); }

}  // namespace

std::string PhaseWord(control::Phase phase) {
  switch (phase) {
    case control::Phase::kIdle: return "idle";
    case control::Phase::kConnecting: return "connecting";
    case control::Phase::kConnected: return "connected";
    case control::Phase::kDisconnecting: return "disconnecting";
    case control::Phase::kReconnecting: return "reconnecting";
    case control::Phase::kHeld: return "held";
  }
  return "idle";
}

std::string StatusText(const control::State& s, const StatusContext& context, const tunnel::Translator& translate) {
  std::vector<std::pair<std::string, std::string>> lines;
  lines.emplace_back(translate("str_cli_label_state"), translate(PhaseKey(s.phase)));
  // Idle shows only the state line; a tunnel that is not idle and passes Known gets its details
  // whoever owns it.
  if (s.phase != control::Phase::kIdle && s.owner == control::Owner::kOther && !Known(s)) {
    lines.emplace_back(translate("str_cli_label_owner"), translate("str_cli_other_user_tunnel"));
  } else if (s.phase != control::Phase::kIdle && Known(s)) {
    const std::string server = context.serverName ? *context.serverName + " (" + s.address + ")" : s.address;
    lines.emplace_back(translate("str_cli_label_server"), server);
    lines.emplace_back(translate("str_cli_label_type"), TypeCaption(s.type, translate));
    // The route's text is the key str_pip_ followed by the route's number.
    lines.emplace_back(translate("str_cli_label_route"), translate("str_pip_" + std::to_string(s.route)));
    if (!s.framedIp.empty()) lines.emplace_back(translate("str_cli_label_tunnel_address"), s.framedIp);
    // A since of 0 means unknown. The elapsed part needs now at or after since: since 1000 and now
    // 1185 append " (3m 05s)".
    if (s.since > 0) {
      std::string since = context.localTime ? context.localTime(s.since) : std::to_string(s.since);
      if (context.now >= s.since) since += " (" + Duration(context.now - s.since) + ")";
      lines.emplace_back(translate("str_cli_label_since"), since);
    }
    if (s.bytesIn) lines.emplace_back(translate("str_cli_label_received"), ByteCount(*s.bytesIn));
    if (s.bytesOut) lines.emplace_back(translate("str_cli_label_sent"), ByteCount(*s.bytesOut));
  }
  std::size_t width = 0;
  // Labels are padded by display columns, so translated labels with wide characters still line up.
  for (const auto& [label, value] : lines) width = std::max(width, DisplayWidth(label));
  std::string out;
  for (const auto& [label, value] : lines) out += PadRight(label, width) + "  " + value + "\n";
  return out;
}

std::string StatusJson(const control::State& s, const StatusContext& context) {
  // known also needs a phase that isn't idle, so an idle state nulls every tunnel field even if an
  // address remains.
  const bool known = Known(s) && s.phase != control::Phase::kIdle;
  // An empty value is null as well.
  auto text = [&](const std::string& v) { return known && !v.empty() ? Json(v) : Json(nullptr); };
  Json o;
  o["state"] = PhaseWord(s.phase);
  o["owner"] = s.owner == control::Owner::kYou ? "you" : s.owner == control::Owner::kOther ? "other" : "none";
  o["server"] = known && context.serverName ? Json(*context.serverName) : Json(nullptr);
  o["address"] = text(s.address);
  o["port"] = text(s.port);
  o["type"] = text(TypeWord(s.type));
  o["route"] = text(RouteWord(s.route));
  o["region_code"] = known ? Json(s.region) : Json(nullptr);
  o["tunnel_address"] = text(s.framedIp);
  o["since"] = known && s.since > 0 ? Json(s.since) : Json(nullptr);
  // Byte counts skip the known test and appear whenever they are present.
  o["bytes_in"] = s.bytesIn ? Json(*s.bytesIn) : Json(nullptr);
  o["bytes_out"] = s.bytesOut ? Json(*s.bytesOut) : Json(nullptr);
  // One line; invalid UTF-8 is replaced instead of throwing.
  return o.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace mv::cli
