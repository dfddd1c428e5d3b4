#pragma once
// The OpenVPN client configuration as a privileged service may run it:
// only directives that configure the tunnel itself pass; anything that runs
// programs, loads plugins, changes OpenVPN's user, files or management, or
// reads credentials from a file is refused. Files it names (the CA and
// keys) must be plain names of the data folder and are made absolute there.
#include <string>
#include <string_view>
#include <vector>

namespace mv::tunnel {

struct CheckedConfig {
  bool ok = false;
  // The first refused line's directive (or the line itself when it has
  // none), for the log.
  std::string refused;
  // The configuration to run, files made absolute.
  std::string config;
  // The files it names, as they will be opened.
  std::vector<std::string> files;
};

// Checks `config` line by line. File names are resolved against
// `fileFolder` (kept as they are when it is empty).
CheckedConfig CheckClientConfig(std::string_view config, std::string_view fileFolder);

// The files a configuration names (its `ca`, `cert`, `key` ... lines that are
// not inline), as written, without judging anything else.
std::vector<std::string> ConfigFiles(std::string_view config);

}  // namespace mv::tunnel
