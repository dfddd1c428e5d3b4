#pragma once
// Small helpers shared inside the tunnel engine.
#include <string>
#include <string_view>

#include "tunnel/tunnel_text.h"

namespace mv::tunnel {

// A plain message box (OK only) through the services' hook; standard error
// when no hook is set.
void ShowMessageBox(const TunnelText& text);

// A file of the shipped data, or of what connects write, by its name
// relative to the program folder ("openvpn/template.ovpn").
std::string DataPath(std::string_view relative);
std::string StatePath(std::string_view relative);

// "64bit" on a 64-bit system, else "32bit".
std::string BitnessWord();

}  // namespace mv::tunnel
