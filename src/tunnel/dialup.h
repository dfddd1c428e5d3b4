#pragma once
// Dial-up tunnels (PPTP and L2TP): the phonebook copy rebuilt before every
// dial, the dial through the platform's dialer, its notifications, and the
// machine's IPsec policy.
#include <string>

#include "tunnel/credentials.h"

namespace mv::tunnel {

inline constexpr const char* kPptpEntry = "marevo-pptp";
inline constexpr const char* kL2tpEntry = "marevo-l2tp";
// The pre-shared key stored on the L2TP entry when IPsec is in use.
inline constexpr const char* kPreSharedKey = "qarnel";

// Dials the server with the tunnel type's phonebook entry. Runs on
// DialWorker; returns once the dial goes on in the background (or failed).
void DialServer(int connectionType, int routeMode, const std::string& serverAddress,
                const Credentials& credentials);

// Copies the template over the phonebook and writes the server address into
// the type's entry, whose name it returns in `entryName`. False when the
// phonebook could not be made (the user or the log has been told) or the
// address is not a dotted IPv4 address (nothing is written then).
[[nodiscard]] bool PrepareDialEntry(int connectionType, const std::string& serverAddress,
                                    std::string& entryName);

// The dialer's notification: progress as status texts, the link coming up,
// or a failed dial.
void OnDialEvent(int state, int error);

// Fills `framedIp` with the local address of the dialled link.
void ReadFramedIp();

// Only for systems older than those this program runs on: does nothing.
void PreferWanBinding();

// 1 when the machine's IPsec policy says L2TP uses IPsec, else 0.
int ReadIpsecAllowed();
// Writes the machine's IPsec policy from `useIpsec`.
void WriteIpsecPolicy();

}  // namespace mv::tunnel
