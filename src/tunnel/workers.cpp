/*
 * Runs each tunnel action on a worker thread counted by one never-destroyed WorkerGroup, so
 * WaitForWorkers can wait for all of them. It also supplies the helpers those workers share:
 * status reporting, folder-relative paths, starting programs, and reading their piped output line
 * by line. Every worker reads and writes the process-wide State(). The OpenVPN worker waits for
 * the adapter check through the event kept in tapDoneEvent, and the link watch clears the dial-up
 * fields when the connection drops. Stops never wait: they send a request and leave the ending to
 * whoever holds the process.
 */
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

void ShowMessageBox(const TunnelText& text) {
  const auto services = State().GetServices();
  if (services.messageBox) {
    services.messageBox(text);
  } else {
    std::fprintf(stderr, "%s\n", FormatTunnelText(text, lang::Translate).c_str());
  }
}

namespace {

std::string Under(const std::string& folder, std::string_view relative) {
  // An empty or "." folder leaves the path relative to the current directory; folder "/srv/mv"
  // with "client.ovpn" gives "/srv/mv/client.ovpn".
  if (folder.empty() || folder == ".") return std::string(relative);
  return folder + "/" + std::string(relative);
}

}  // namespace

std::string DataPath(std::string_view relative) { return Under(State().GetServices().folders.data, relative); }
std::string StatePath(std::string_view relative) { return Under(State().GetServices().folders.state, relative); }

std::string BitnessWord() {
  // The word describes the system; a native 64-bit build is on a 64-bit system.
  return sizeof(void*) == 8 || IsWow64() ? "64bit" : "32bit";
}

void ReportStatus(const TunnelText& text) {
  TunnelText shown = text;
  // Key and argument are cut before the window gets them. The formatted line is cut again because
  // a translation with its argument filled in can be longer than either part.
  shown.key = utf::TruncateUtf16(shown.key, kStatusChars);
  shown.arg = utf::TruncateUtf16(shown.arg, kStatusChars);
  if (auto window = State().Window()) window->ReportStatus(shown);
  // Without a language table (a service) the key itself says what happened.
  std::string line = utf::TruncateUtf16(FormatTunnelText(shown, lang::Translate), kStatusChars);
  if (line.empty()) line = shown.key;
  std::fprintf(stderr, "%s\n", line.c_str());
  sys::DebugOutput(line);
}

bool FileExists(std::string_view path) { return fs::PathExists(std::string(path)); }

bool IsWow64() { return sys::IsWow64(); }

bool IsVistaOrLater() { return true; }

std::unique_ptr<platform::Process> RunInFolder(std::string_view commandLine,
                                               std::string_view exeName,
                                               std::string_view folder, int stdinFd,
                                               int stdoutFd, int stderrFd, int* error,
                                               std::string_view workingDir) {
  int dummy = 0;
  // A null error pointer redirects writes to a local, so every failure path below can assign err
  // without checking.
  int& err = error ? *error : dummy;
  const std::string folderPath(folder);
  // The existence check uses the folder as given, relative to the current directory, before it is
  // made absolute.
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
  const auto work = workingDir.empty() ? dir : std::filesystem::absolute(std::string(workingDir), ec);
  if (ec) {
    err = ec.value();
    return nullptr;
  }
  // The program is resolved against the absolute folder, so a relative folder still names the
  // right file once the child has changed directory.
  launch.program = platform::ProgramInFolder(dir.string(), launch.argv[0]);
  launch.workingDir = work.string();
  launch.stdinFd = stdinFd;
  launch.stdoutFd = stdoutFd;
  launch.stderrFd = stderrFd;
  const auto launcher = State().GetServices().launcher;
  if (!launcher) {
    // Services with no launcher fail with ENOSYS and start nothing.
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
    // Peek leaves the bytes in the pipe, so nothing is consumed until a whole line with its CR is
    // there.
    const auto peek = pipe.Peek(buffer.data(), bufferSize, got);
    if (peek == platform::PipeStatus::kBrokenPipe) return false;
    if (peek == platform::PipeStatus::kFailed) {
      ReportStatus("str_pipe_closed");
      return false;
    }
    const std::string_view seen(buffer.data(), got);
    const auto cr = seen.find('\r');
    if (cr != std::string_view::npos) {
      // For example, if "OK\r\n" has arrived, Peek gives got=4 and cr=2, so length=4: exactly four
      // bytes are read and line becomes "OK".
      const std::size_t length = cr + 2;  // the CR and the LF after it
      // A CR so close to the end that its LF would not fit the buffer ends the read without
      // consuming anything.
      if (length > bufferSize) return false;
      std::string taken(length, '\0');
      std::size_t read = 0;
      const auto r = pipe.Read(taken.data(), length, read);
      if (r == platform::PipeStatus::kOk && read == length) {
        line = taken.substr(0, cr);
        return true;
      }
      if (r == platform::PipeStatus::kFailed) ReportStatus("str_pipe_closed");
      return false;
    }
    // A full buffer with no CR in it means the line is longer than bufferSize allows.
    if (got == bufferSize) return false;  // no room left for the line end
    if (pipe.WriterGone()) return false;  // the line will never be finished
    // Polls in 100 ms steps; an unfinished line keeps the loop waiting for as long as the writer
    // stays.
    pipe.WaitForMore(std::chrono::milliseconds(100));
  }
}

void HangUp() {
  // The handle is read once, so the check and the hang-up use the same value even if another
  // worker clears rasConnection meanwhile.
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

void DialWorker(const Credentials& credentials) {
  auto& state = State();
  const std::string address = state.serverAddress.Get();
  DialServer(state.connectionType, state.routeMode, address, credentials);
}

void OpenVpnWorker(const Credentials& credentials) {
  auto& state = State();
  if (const auto step = state.GetServices().connectStep) step(ConnectStep::kWorkerStarted);
  state.tapGuidListed.Set("");
  state.tapGuidReported.Set("");
  // Creates the event under the guard only when none is held yet. The worker keeps a shared
  // reference to the same event that State() exposes while the check runs.
  auto done = state.tapDoneEvent.With([](std::shared_ptr<AutoResetEvent>& event) {
    if (!event) event = std::make_shared<AutoResetEvent>();
    return event;
  });
  EnsureTapAdapter();
  // Blocks without a timeout; tapPresent is read only after the check has signalled.
  done->Wait();
  // Cleared so that the next connect starts with a fresh event.
  state.tapDoneEvent.Set(nullptr);
  if (state.tapPresent == 0) {
    ShowMessageBox({"msg_tap_not_install"});
    // Without a window, the outcome and the status text are both dropped; the message box is shown
    // either way.
    if (auto window = state.Window()) {
      window->OnDisconnected();
      ReportStatus("str_un_connected");
    }
    return;
  }
  RunOpenVpn(credentials);
}

void HangUpWorker() {
  // A dial-up disconnect while not connected does nothing, not even the status text.
  if (State().connected == 0) return;
  ReportStatus("str_disconnecing");
  HangUp();
}

void StopOpenVpnWorker() {
  ReportStatus("str_disconnecing");
  StopOpenVpn();
}

void LinkWatchWorker() {
  auto& state = State();
  const platform::DialConnection connection = state.rasConnection;
  if (connection == 0) return;
  const auto dialer = state.GetServices().dialer;
  // WaitForDisconnect blocks the worker; with no dialer or a false result, the state is left as it
  // is.
  if (!dialer || !dialer->WaitForDisconnect(connection)) return;
  state.rasConnection = 0;
  state.connected = 0;
  state.entryName.Set("");
  // Routes are removed here only in the kRouteBefore mode.
  if (state.routeMode == kRouteBefore) DeleteRoutes();
  if (auto window = state.Window()) {
    window->OnDisconnected();
    ReportStatus("str_un_connected");
  }
}

void TapRemovalWorker(std::weak_ptr<TunnelWindow>) { RemoveTapAdapter(); }

void StartDialWorker(Credentials credentials) {
  StartDetached([credentials = std::move(credentials)] { DialWorker(credentials); });
}
void StartOpenVpnWorker(Credentials credentials) {
  StartDetached([credentials = std::move(credentials)] { OpenVpnWorker(credentials); });
}
void StartHangUpWorker() { StartDetached([] { HangUpWorker(); }); }
void StartStopOpenVpnWorker() { StartDetached([] { StopOpenVpnWorker(); }); }
void StartLinkWatchWorker() { StartDetached([] { LinkWatchWorker(); }); }
void StartTapRemovalWorker(std::weak_ptr<TunnelWindow> window) {
  StartDetached([window = std::move(window)] { TapRemovalWorker(window); });
}

bool WaitForWorkers(std::chrono::milliseconds timeout) { return Workers().WaitIdle(timeout); }

}  // namespace mv::tunnel
