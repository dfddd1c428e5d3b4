#include "tunnel/tap_adapter.h"

#include <string>

#include "app/language.h"
#include "platform/process.h"
#include "tunnel/engine.h"
#include "tunnel/openvpn.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/workers.h"

namespace mv::tunnel {
namespace {

constexpr std::size_t kLineBuffer = 1024;
constexpr std::size_t kOutputLimit = 4096;

// Runs OpenVPN in its folder with the given command (the device options are
// appended), waits for it and returns its output lines joined, up to
// `limit` bytes. False when the pipe or the process could not be made.
bool RunDeviceCommand(const std::string& command, std::size_t limit, std::string& output,
                      const std::string& startedStatus, bool reportPipeFailure) {
  platform::PipePair pipe;
  if (!platform::CreatePipe(pipe)) {
    if (reportPipeFailure) ReportStatus("Error: CreatePipe");
    return false;
  }
  const std::string line = std::string(kOpenVpnProgram) + "  " + command + " --dev " +
                           kTapDeviceName + " --dev-type tap";
  auto process = RunInFolder(line, kOpenVpnProgram, kOpenVpnFolder, -1, pipe.write.Get(),
                             pipe.write.Get());
  if (!process) return false;
  pipe.write.Close();
  ReportStatus(startedStatus);
  platform::PipeReader reader(std::move(pipe.read));
  std::string text;
  while (ReadPipeLine(reader, text, kLineBuffer)) {
    if (output.size() < limit) output += text.substr(0, limit - output.size());
  }
  reader.Close();
  process->Wait();
  return true;
}

}  // namespace

void EnsureTapAdapter() {
  auto& state = State();
  const auto services = state.GetServices();
  auto finish = [&state](std::uint8_t present) {
    state.tapPresent = present;
    if (auto done = state.tapDoneEvent.Get()) done->Set();
  };
  if (services.interfaces && services.interfaces->Exists(kTapDeviceName)) {
    state.tapGuidListed.Set(kTapDeviceName);
    finish(1);
    return;
  }
  const std::string installing = ReplaceHashes(lang::Translate("str_tap_installing"), BitnessWord());
  std::string output;
  if (!RunDeviceCommand("--mktun", kOutputLimit, output, installing, true)) {
    finish(0);
    return;
  }
  if (services.interfaces && services.interfaces->Exists(kTapDeviceName)) {
    ReportStatus(lang::Translate("str_tap_ok"));
    finish(1);
  } else {
    ReportStatus(lang::Translate("str_tap_failed"));
    finish(0);
  }
}

void RemoveTapAdapter() {
  const auto services = State().GetServices();
  const std::string removing = ReplaceHashes(lang::Translate("str_tap_uninstalling"), BitnessWord());
  const bool existed = services.interfaces && services.interfaces->Exists(kTapDeviceName);
  std::string output;
  if (!RunDeviceCommand("--rmtun", std::string::npos, output, removing, false)) return;
  if (!existed) {
    ReportStatus(lang::Translate("str_tap_uninstall"));
  } else if (!services.interfaces->Exists(kTapDeviceName)) {
    ReportStatus(lang::Translate("str_tap_uninstallok"));
  } else {
    ReportStatus(lang::Translate("str_tap_uninstallfailed"));
  }
}

}  // namespace mv::tunnel
