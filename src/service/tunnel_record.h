#pragma once
// What a tunnel of the service has changed on the machine, written to the
// state folder before the change, so that the next start can take back
// what a run that was killed left behind.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mv::service {

struct TunnelRecord {
  uid_t owner = 0;
  int type = 0;
  int route = 0;
  // The OpenVPN process, once it runs: its id and start time name it.
  pid_t openVpnPid = 0;
  std::uint64_t openVpnStart = 0;
  // The table of route mode 1 went in before the tunnel.
  bool routesBefore = false;
  // The device whose addresses the tunnel set.
  std::string device;
  // The leak protection's table may be in place.
  bool guard = false;
  // The tunnel was wanted (not being taken down on request): after a crash
  // the table stays for the grace period, so that nothing leaks before its
  // owner's window has brought the tunnel back.
  bool hold = false;
  // The link whose resolver settings the tunnel set ("" none).
  std::string dnsLink;
  // The host route to the server (dotted IPv4) that the tunnel's OpenVPN
  // adds and that was not there before ("" none).
  std::string serverRoute;
  bool operator==(const TunnelRecord&) const = default;
};

// "key=value" lines.
std::string SerializeRecord(const TunnelRecord& record);
// nullopt for anything that is not a record this service wrote: a record
// that cannot be read is not acted on.
std::optional<TunnelRecord> ParseRecord(std::string_view text);

}  // namespace mv::service
