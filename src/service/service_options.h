#pragma once
// The service's command line.
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mv::service {

struct Options {
  // Empty: the socket comes from the service manager.
  std::string socketPath;
  std::string group = "marevo";
  std::string dataDir = "/usr/lib/marevo";
  std::string stateDir = "/run/marevod";
  // How long the service stays without peers and without a tunnel before it
  // leaves; zero: it stays. Started by the service manager it leaves after a
  // minute (the next connection starts it again).
  std::chrono::seconds idleExit{0};
  // How long a tunnel outlives its owner's window that went without leaving.
  std::chrono::seconds grace{30};
  bool help = false;
  // Take back what the state folder records, then leave.
  bool restore = false;
};

// The usage text.
std::string Usage();

// Parses the arguments after the program name: the options, or what is
// wrong with them.
std::variant<Options, std::string> ParseOptions(const std::vector<std::string>& args);

}  // namespace mv::service
