#pragma once
// The tunnel's state as `status` shows it: labelled lines for people, an
// object for scripts. Pure.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "control/protocol.h"
#include "tunnel/tunnel_text.h"

namespace mv::cli {

struct StatusContext {
  // The name of the tunnel's server in the list of the last log-in.
  std::optional<std::string> serverName;
  std::int64_t now = 0;  // seconds since 1970
  // Local time of a moment, for people.
  std::function<std::string(std::int64_t)> localTime;
};

// "idle", "connecting", "connected", "disconnecting".
std::string PhaseWord(control::Phase phase);

// The state in the user's language, one labelled line per fact known.
std::string StatusText(const control::State& state, const StatusContext& context, const tunnel::Translator& translate);

// One line of JSON: state, owner, server, address, port, type, route,
// region_code, tunnel_address, since, bytes_in, bytes_out (null where not
// known or not this user's to know).
std::string StatusJson(const control::State& state, const StatusContext& context);

}  // namespace mv::cli
