#pragma once
// The text of `marevo-cli --help`: the commands with their options, what
// each does, and the exit codes, in the user's language. Pure.
#include <string>

#include "tunnel/tunnel_text.h"

namespace mv::cli {

std::string HelpText(const tunnel::Translator& translate);

}  // namespace mv::cli
