#include "tunnel/workers.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "app/language.h"
#include "app/worker_group.h"
#include "app/log.h"
#include "platform/fs.h"
#include "platform/system_info.h"
#include "platform/utf.h"
#include "tunnel/dialup.h"
#include "tunnel/engine.h"
#include "tunnel/management.h"
#include "tunnel/openvpn.h"
#include "tunnel/routes.h"
#include "tunnel/tap_adapter.h"
#include "tunnel/tunnel_state.h"

namespace mv::tunnel {

namespace {

WorkerGroup& Workers() {
  static auto* w = new WorkerGroup;  // workers may outlive static destruction
  return *w;
}

template <typename F>
void StartDetached(F&& body) {
  Workers().Start(std::function<void()>(std::forward<F>(body)));
}

}  // namespace

void StartWorker(std::function<void()> body) { Workers().Start(std::move(body)); }

// ------------------------------------------------------------------ helpers

void ShowMessageBox(const std::string& text) {
  const auto services = State().GetServices();
  if (services.messageBox) {
    services.messageBox(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

std::string ReplaceHashes(std::string_view text, std::string_view with) {
  std::string out;
  for (const char c : text) {
    if (c == '#') {
      out += with;
    } else {
      out += c;
    }
  }
  return out;
}

std::string BitnessWord() {
  // The word describes the system; a native 64-bit build is on a 64-bit system.
  return sizeof(void*) == 8 || IsWow64() ? "64bit" : "32bit";
}

void ReportStatus(std::string_view text) {
  const std::string shown = utf::TruncateUtf16(text, kStatusChars);
  if (auto window = State().Window()) window->ReportStatus(shown);
  std::fprintf(stderr, "%s\n", shown.c_str());
  sys::DebugOutput(shown);
}

bool FileExists(std::string_view path) { return fs::PathExists(std::string(path)); }

bool IsWow64() { return sys::IsWow64(); }

bool IsVistaOrLater() { return true; }

std::unique_ptr<platform::Process> RunInFolder(std::string_view commandLine,
                                               std::string_view exeName,
                                               std::string_view folder, int stdinFd,
                                               int stdoutFd, int stderrFd, int* error) {
  int dummy = 0;
  int& err = error ? *error : dummy;
  const std::string folderPath(folder);
  if (!FileExists(folderPath + "/" + std::string(exeName))) {
    log::WriteLogLine(std::string(exeName) + "文件不存在,请检查安装目录");
    err = ENOENT;
    return nullptr;
  }
  platform::LaunchOptions launch;
  launch.argv = platform::SplitCommandLine(commandLine);
  if (launch.argv.empty()) {
    err = EINVAL;
    return nullptr;
  }
  // The first word names a program in the folder, as it would be found with
  // the folder as the current directory. Only the child changes directory.
  std::error_code ec;
  const auto dir = std::filesystem::absolute(folderPath, ec);
  if (ec) {
    err = ec.value();
    return nullptr;
  }
  launch.program = platform::ProgramInFolder(dir.string(), launch.argv[0]);
  launch.workingDir = dir.string();
  launch.stdinFd = stdinFd;
  launch.stdoutFd = stdoutFd;
  launch.stderrFd = stderrFd;
  const auto launcher = State().GetServices().launcher;
  if (!launcher) {
    err = ENOSYS;
    return nullptr;
  }
  return launcher->Start(launch, err);
}

bool ReadPipeLine(platform::PipeReader& pipe, std::string& line, std::size_t bufferSize) {
  line.clear();
  std::string buffer(bufferSize, '\0');
  for (;;) {
    std::size_t got = 0;
    const auto peek = pipe.Peek(buffer.data(), bufferSize, got);
    if (peek == platform::PipeStatus::kBrokenPipe) return false;
    if (peek == platform::PipeStatus::kFailed) {
      ReportStatus(lang::Translate("str_pipe_closed"));
      return false;
    }
    const std::string_view seen(buffer.data(), got);
    const auto cr = seen.find('\r');
    if (cr != std::string_view::npos) {
      const std::size_t length = cr + 2;  // the CR and the LF after it
      if (length > bufferSize) return false;
      std::string taken(length, '\0');
      std::size_t read = 0;
      const auto r = pipe.Read(taken.data(), length, read);
      if (r == platform::PipeStatus::kOk && read == length) {
        line = taken.substr(0, cr);
        return true;
      }
      if (r == platform::PipeStatus::kFailed) ReportStatus(lang::Translate("str_pipe_closed"));
      return false;
    }
    if (got == bufferSize) return false;  // no room left for the line end
    if (pipe.WriterGone()) return false;  // the line will never be finished
    pipe.WaitForMore(std::chrono::milliseconds(100));
  }
}

void HangUp() {
  const platform::DialConnection connection = State().rasConnection;
  if (connection == 0) return;
  if (const auto dialer = State().GetServices().dialer) dialer->HangUp(connection);
}

void StopOpenVpn() {
  auto& state = State();
  // The worker that runs OpenVPN owns its management connection and passes
  // the stop on at once; it also ends a process that does not listen.
  if (const auto management = state.management.Get()) {
    management->RequestStop();
    return;
  }
  // A process nobody talks to: ask it to end; whoever holds it ends it for
  // good if it takes too long.
  if (const auto process = state.openVpnProcess.Get()) (void)process->Stop();
}

// ------------------------------------------------------------------ workers

void DialWorker() {
  auto& state = State();
  const std::string address = state.serverAddress.Get();
  DialServer(state.connectionType, state.routeMode, address);
}

void OpenVpnWorker() {
  auto& state = State();
  if (const auto step = state.GetServices().connectStep) step(ConnectStep::kWorkerStarted);
  state.tapGuidListed.Set("");
  state.tapGuidReported.Set("");
  auto done = state.tapDoneEvent.With([](std::shared_ptr<AutoResetEvent>& event) {
    if (!event) event = std::make_shared<AutoResetEvent>();
    return event;
  });
  EnsureTapAdapter();
  done->Wait();
  state.tapDoneEvent.Set(nullptr);
  if (state.tapPresent == 0) {
    ShowMessageBox(lang::Translate("msg_tap_not_install"));
    if (auto window = state.Window()) {
      window->OnDisconnected();
      ReportStatus(lang::Translate("str_un_connected"));
    }
    return;
  }
  RunOpenVpn();
}

void HangUpWorker() {
  if (State().connected == 0) return;
  ReportStatus(lang::Translate("str_disconnecing"));
  HangUp();
}

void StopOpenVpnWorker() {
  ReportStatus(lang::Translate("str_disconnecing"));
  StopOpenVpn();
}

void LinkWatchWorker() {
  auto& state = State();
  const platform::DialConnection connection = state.rasConnection;
  if (connection == 0) return;
  const auto dialer = state.GetServices().dialer;
  if (!dialer || !dialer->WaitForDisconnect(connection)) return;
  state.rasConnection = 0;
  state.connected = 0;
  state.entryName.Set("");
  if (state.routeMode == kRouteBefore) DeleteRoutes();
  if (auto window = state.Window()) {
    window->OnDisconnected();
    ReportStatus(lang::Translate("str_un_connected"));
  }
}

void TapRemovalWorker(std::weak_ptr<TunnelWindow>) { RemoveTapAdapter(); }

void StartDialWorker() { StartDetached([] { DialWorker(); }); }
void StartOpenVpnWorker() { StartDetached([] { OpenVpnWorker(); }); }
void StartHangUpWorker() { StartDetached([] { HangUpWorker(); }); }
void StartStopOpenVpnWorker() { StartDetached([] { StopOpenVpnWorker(); }); }
void StartLinkWatchWorker() { StartDetached([] { LinkWatchWorker(); }); }
void StartTapRemovalWorker(std::weak_ptr<TunnelWindow> window) {
  StartDetached([window = std::move(window)] { TapRemovalWorker(window); });
}

bool WaitForWorkers(std::chrono::milliseconds timeout) { return Workers().WaitIdle(timeout); }

}  // namespace mv::tunnel
