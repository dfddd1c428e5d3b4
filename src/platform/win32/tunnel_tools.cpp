// Windows: OpenVPN runs as with "--service" and watches a named exit event;
// the TAP driver comes and goes through the shipped "tapinstall.exe"; the
// system's "cmroute.dll" applies the route tables, started by rundll32.
#include "platform/tunnel_tools.h"

#include "platform/win32/named_event.h"
#include "platform/win32/shipped_tools.h"

namespace mv::platform {

namespace openvpn {

// "0": OpenVPN's own start event is not wanted.
std::string ExitOptions(std::string_view name) { return "--service " + std::string(name) + " 0"; }

bool ExitThroughSocket() { return false; }

bool SignalExit(const std::string& name) { return win32::SignalNamedEvent(name); }

}  // namespace openvpn

namespace tap {
namespace {

constexpr const char* kInstaller = "tapinstall.exe";

class WinDevice final : public Device {
 public:
  std::optional<std::string> Find(const Runner& run) override {
    const auto output = run({win32::kShowAdaptersCommand, "openvpn.exe", "openvpn"}, std::string::npos);
    if (!output) return std::nullopt;
    return win32::ListedAdapter(*output).value_or("");
  }
  HelperCommand InstallCommand() const override { return Installer(true); }
  bool Installed(std::string_view output) override { return win32::TapInstallSucceeded(output); }
  HelperCommand RemoveCommand() override { return Installer(false); }
  Removal Removed(std::string_view output) override { return win32::TapRemovalOutcome(output); }

 private:
  static HelperCommand Installer(bool install) {
    return {win32::TapInstallerCommand(install), kInstaller, win32::TapDriverFolder(win32::SystemIs64Bit())};
  }
};

}  // namespace

// The adapters are asked through OpenVPN's listing, not the interfaces.
std::unique_ptr<Device> MakeDevice(std::shared_ptr<NetInterfaces>) { return std::make_unique<WinDevice>(); }

}  // namespace tap

namespace routes {

// cmroute resolves "default" in a table itself.
Helper SystemHelper() { return {"rundll32.exe cmroute.dll,SetRoutes", "cmroute.dll", "cmroute.dll", false}; }

}  // namespace routes

}  // namespace mv::platform
