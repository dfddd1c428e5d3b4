#pragma once
// The environment the programs this one starts are given.
#include <string>
#include <string_view>
#include <vector>

namespace mv::platform {

// This process's environment for a child ("NAME=value" entries), less the
// variables meant for this process alone: the switch that turns the
// browser engine's sandbox off for our own web views (needed only as root)
// must not turn it off in a browser or another program we start.
std::vector<std::string> ChildEnvironment();

// The entries of `environment` (null-terminated "NAME=value" strings)
// whose name is not one of `names`.
std::vector<std::string> WithoutVariables(const char* const* environment, const std::vector<std::string_view>& names);

// Pointers to the entries, null-terminated, as the exec calls take them;
// valid while `entries` is.
std::vector<char*> EnvironmentPointers(std::vector<std::string>& entries);

}  // namespace mv::platform
