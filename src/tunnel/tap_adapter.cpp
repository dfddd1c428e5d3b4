/*
 * Installs or removes the TAP device by running its helper programs. RunHelper starts a helper
 * with its output on a pipe, collects the lines up to a limit and waits for its end.
 * EnsureTapAdapter lets the device's Find use it without status texts, installs only when no
 * device is listed, and on each path records tapPresent and signals tapDoneEvent through finish.
 * RemoveTapAdapter runs the removal and turns its outcome into a status text.
 */
#include "tunnel/tap_adapter.h"

#include <string>

#include "platform/process.h"
#include "tunnel/engine.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/workers.h"

namespace mv::tunnel {
namespace {

constexpr std::size_t kLineBuffer = 1024;
constexpr std::size_t kOutputLimit = 4096;

// Runs a helper in its folder, waits for it and returns its output lines
// joined, up to `limit` bytes. Nullopt when the pipe or the process could
// not be made. `startedStatus` (when not empty) is reported once it runs.
std::optional<std::string> RunHelper(const platform::HelperCommand& command, std::size_t limit,
                                     const TunnelText& startedStatus, bool reportPipeFailure) {
  platform::PipePair pipe;
  if (!platform::CreatePipe(pipe)) {
    if (reportPipeFailure) ReportStatus("Error: CreatePipe");
    return std::nullopt;
  }
  auto process = RunInFolder(command.line, command.file, DataPath(command.folder), -1, pipe.write.Get(),
                             pipe.write.Get(), nullptr, StatePath(command.folder));
  if (!process) return std::nullopt;
  // The write end is closed here so that the read loop ends when the helper's side of the pipe
  // closes.
  pipe.write.Close();
  if (!startedStatus.key.empty()) ReportStatus(startedStatus);
  platform::PipeReader reader(std::move(pipe.read));
  std::string output;
  std::string text;
  while (ReadPipeLine(reader, text, kLineBuffer)) {
    // Each line is cut to what the limit leaves; later lines are still read but not kept.
    if (output.size() < limit) output += text.substr(0, limit - output.size());
  }
  reader.Close();
  process->Wait();
  return output;
}

}  // namespace

void EnsureTapAdapter() {
  auto& state = State();
  const auto device = platform::tap::MakeDevice(state.GetServices().interfaces);
  auto finish = [&state](std::uint8_t present) {
    state.tapPresent = present;
    if (auto done = state.tapDoneEvent.Get()) done->Set();
  };
  const auto listed = device->Find([](const platform::HelperCommand& command, std::size_t limit) {
    return RunHelper(command, limit, {}, false);
  });
  // Nullopt means the listing could not be run; an empty result means no device is there, which
  // leads to the install.
  if (!listed) {
    finish(0);
    return;
  }
  if (!listed->empty()) {
    state.tapGuidListed.Set(*listed);
    finish(1);
    return;
  }
  const auto output = RunHelper(device->InstallCommand(), kOutputLimit, {"str_tap_installing", BitnessWord()}, true);
  if (!output) {
    finish(0);
    return;
  }
  if (device->Installed(*output)) {
    ReportStatus("str_tap_ok");
    finish(1);
  } else {
    ReportStatus("str_tap_failed");
    finish(0);
  }
}

void RemoveTapAdapter() {
  const auto device = platform::tap::MakeDevice(State().GetServices().interfaces);
  // npos as the limit keeps all of the removal's output.
  const auto output =
      RunHelper(device->RemoveCommand(), std::string::npos, {"str_tap_uninstalling", BitnessWord()}, false);
  if (!output) return;
  switch (device->Removed(*output)) {
    case platform::tap::Removal::kNothingInstalled:
      ReportStatus("str_tap_uninstall");
      break;
    case platform::tap::Removal::kRemoved:
      ReportStatus("str_tap_uninstallok");
      break;
    case platform::tap::Removal::kFailed:
      ReportStatus("str_tap_uninstallfailed");
      break;
  }
}

}  // namespace mv::tunnel
