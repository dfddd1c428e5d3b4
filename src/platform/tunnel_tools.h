#pragma once
// The helper programs the tunnel starts, as this system has them: how
// OpenVPN is asked to end, the tools that make and remove the TAP device,
// and the route helper. The tunnel starts every one of them itself (in a
// folder of the program, through its launcher); these only say what to
// start and how to read what came back.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net_interfaces.h"

namespace mv::platform {

// One run of a helper: its command line (the first word names the program),
// the file that must be in the folder for the run to be tried, and the
// folder it runs in, relative to the program folder.
struct HelperCommand {
  std::string line;
  std::string file;
  std::string folder;
  bool operator==(const HelperCommand&) const = default;
};

namespace openvpn {

// The options, after the configuration, that give OpenVPN its exit channel
// of that name.
std::string ExitOptions(std::string_view name);

// True when the channel is a management socket the program connects to (it
// also answers the credentials there); false when it is a named event that
// OpenVPN itself creates and watches.
bool ExitThroughSocket();

// Signals the exit event of that name. False when there is none (OpenVPN
// has not got that far, has ended, or the system has no such channel).
[[nodiscard]] bool SignalExit(const std::string& name);

}  // namespace openvpn

namespace tap {

// The device OpenVPN's configuration names where the tunnel makes it by name.
inline constexpr const char* kDeviceName = "marevo0";

// Runs a helper to its end and returns its output lines joined (without
// their line ends), up to `limit` bytes; nullopt when it was not started.
using Runner = std::function<std::optional<std::string>(const HelperCommand& command, std::size_t limit)>;

enum class Removal { kNothingInstalled, kRemoved, kFailed };

// The TAP device's tools. One object serves one check-and-install or one
// removal.
class Device {
 public:
  virtual ~Device() = default;
  // The adapter there is now, by the name its address is looked up by; ""
  // when there is none; nullopt when the system could not be asked (then
  // nothing is to be installed either).
  virtual std::optional<std::string> Find(const Runner& run) = 0;
  virtual HelperCommand InstallCommand() const = 0;
  // Whether the install made the device, judged after its run.
  virtual bool Installed(std::string_view output) = 0;
  // The removal's command; notes what judging its outcome needs, so it is
  // asked for just before the run.
  virtual HelperCommand RemoveCommand() = 0;
  virtual Removal Removed(std::string_view output) = 0;
};

// The tools of this system; `interfaces` answers where the device is looked
// for among the interfaces (may be null: then there is none).
std::unique_ptr<Device> MakeDevice(std::shared_ptr<NetInterfaces> interfaces);

}  // namespace tap

namespace routes {

// The route helper that applies a table file in the "route" folder.
struct Helper {
  std::string invocation;   // the command's words before the table's
  std::string file;         // must be in "route" for a run to be tried
  std::string logName;      // names the helper in the error log
  bool takesDefaultRoute;   // accepts the default route noted before the tunnel
};

Helper SystemHelper();

}  // namespace routes

}  // namespace mv::platform
