#pragma once
// Small helpers shared inside the tunnel engine.
#include <memory>
#include <string>
#include <string_view>

#include "app/guarded.h"
#include "platform/local_socket.h"

namespace mv::tunnel {

// A plain message box (OK only) through the services' hook; standard error
// when no hook is set.
void ShowMessageBox(const std::string& text);

// Every "#" in `text` replaced by `with`.
std::string ReplaceHashes(std::string_view text, std::string_view with);

// "64bit" on a 64-bit system, else "32bit".
std::string BitnessWord();

class ExitSignal;
// Closes the management connection a stop was being signalled through.
void CloseExitSignal(const std::shared_ptr<ExitSignal>& signal);

// The OpenVPN worker's own management connection while it holds it.
Guarded<std::shared_ptr<platform::LocalSocket>>& OpenVpnChannel();

}  // namespace mv::tunnel
