#pragma once
// Dial-up tunnels (PPTP and L2TP).
#include <string>

namespace mv::tunnel {

// Dials the server with the tunnel type's phonebook entry. Runs on
// DialWorker; returns once the dial goes on in the background (or failed).
void DialServer(int connectionType, int routeMode, const std::string& serverAddress);

}  // namespace mv::tunnel
