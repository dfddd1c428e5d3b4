#pragma once
// OpenVPN tunnels (types 4 and 5): the client configuration written from the
// template, the OpenVPN process and its output, and its end.
#include <optional>
#include <string>
#include <string_view>

#include "platform/executable.h"
#include "tunnel/credentials.h"
#include "tunnel/server_values.h"

namespace mv::tunnel {

inline constexpr const char* kTemplatePath = "openvpn/template.ovpn";
inline constexpr const char* kClientConfigPath = "openvpn/client.ovpn";
inline constexpr const char* kOpenVpnLog = "openvpn.log";
inline constexpr const char* kOpenVpnFolder = "openvpn";
inline constexpr const char* kOpenVpnProgram = "openvpn" MV_EXE_SUFFIX;
// OpenVPN's exit channel: its management socket (in the "openvpn" folder)
// or its named exit event, as the system has it.
inline constexpr const char* kExitEventName = "marevo_exit_event";
inline constexpr const char* kExitEventPath = "openvpn/marevo_exit_event";

// Runs the tunnel: routes of mode 1, pipes, configuration, process, then the
// output until the process ends. Returns after `OnOpenVpnEnded`, or after
// `OnConnectFailed` when the tunnel could not be started.
void RunOpenVpn(const Credentials& credentials);

// The client configuration for a template: every "{ip}", "{port}" and
// "{proto_name}" filled in, lines with "explicit-exit-notify" left out for
// TCP, every line ended by a line feed.
std::string BuildClientConfig(std::string_view templateText, std::string_view ip,
                              std::string_view port, bool tcp);

// Writes "openvpn/client.ovpn" from the template for the current server and
// type. False (after a message box, a status text or a log line) when it
// cannot: also when a file the configuration names (the CA) is missing,
// or, for a privileged service, when the template holds a directive that is
// not allowed.
[[nodiscard]] bool GenerateClientConfig();

// Reacts to one piece of OpenVPN output.
void OnOpenVpnLine(std::string_view text);

// Appends to "openvpn.log"; `startNew` truncates it and writes the UTF-8
// byte-order mark first.
void AppendOpenVpnLog(std::string_view bytes, bool startNew);

// Reports the end of the OpenVPN process.
void OnOpenVpnEnded();

// The first IPv4 address of the adapter, "0.0.0.0" when it has none, "" when
// there is no such adapter.
std::string GetAdapterAddress(const std::string& adapterId);

// The device named in a piece like "TUN/TAP device marevo0 opened", or the
// "{GUID}" in one like "TAP-WIN32 device [{GUID}] opened".
std::optional<std::string> ReportedAdapter(std::string_view piece);


}  // namespace mv::tunnel
