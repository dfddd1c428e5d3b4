#pragma once
// Small helpers shared inside the tunnel engine.
#include <string>
#include <string_view>

namespace mv::tunnel {

// A plain message box (OK only) through the services' hook; standard error
// when no hook is set.
void ShowMessageBox(const std::string& text);

// Every "#" in `text` replaced by `with`.
std::string ReplaceHashes(std::string_view text, std::string_view with);

// "64bit" on a 64-bit system, else "32bit".
std::string BitnessWord();

}  // namespace mv::tunnel
