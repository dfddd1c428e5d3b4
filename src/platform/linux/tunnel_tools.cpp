// Linux: OpenVPN ends on a request over its management socket, makes and
// removes the persistent TAP device itself, and our mvroute applies tables.
#include "platform/tunnel_tools.h"

namespace mv::platform {

namespace openvpn {

std::string ExitOptions(std::string_view name) {
  return "--management " + std::string(name) + " unix --management-query-passwords";
}

bool ExitThroughSocket() { return true; }

// There is no named event here: the socket carries the request.
bool SignalExit(const std::string&) { return false; }

}  // namespace openvpn

namespace tap {
namespace {

constexpr const char* kProgram = "openvpn";

HelperCommand DeviceCommand(const char* option) {
  return {std::string(kProgram) + "  " + option + " --dev " + kDeviceName + " --dev-type tap", kProgram, "openvpn"};
}

// The device is there or not; OpenVPN's words about it are not needed.
class LinuxDevice final : public Device {
 public:
  explicit LinuxDevice(std::shared_ptr<NetInterfaces> interfaces) : interfaces_(std::move(interfaces)) {}

  std::optional<std::string> Find(const Runner&) override { return Present() ? kDeviceName : ""; }
  HelperCommand InstallCommand() const override { return DeviceCommand("--mktun"); }
  bool Installed(std::string_view) override { return Present(); }
  HelperCommand RemoveCommand() override {
    existed_ = Present();
    return DeviceCommand("--rmtun");
  }
  Removal Removed(std::string_view) override {
    if (!existed_) return Removal::kNothingInstalled;
    return Present() ? Removal::kFailed : Removal::kRemoved;
  }

 private:
  bool Present() const { return interfaces_ && interfaces_->Exists(kDeviceName); }

  std::shared_ptr<NetInterfaces> interfaces_;
  bool existed_ = false;
};

}  // namespace

std::unique_ptr<Device> MakeDevice(std::shared_ptr<NetInterfaces> interfaces) {
  return std::make_unique<LinuxDevice>(std::move(interfaces));
}

}  // namespace tap

namespace routes {

Helper SystemHelper() { return {"mvroute", "mvroute", "mvroute", true}; }

}  // namespace routes

}  // namespace mv::platform
