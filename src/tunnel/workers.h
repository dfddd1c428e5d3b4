#pragma once
// The tunnel workers and the helpers the tunnel kinds share.
//
// Each worker runs on a detached thread started by its Start... function and
// is never joined; it holds what it needs by value or shared ownership and
// reports through `ReportStatus` and the window's outcome calls. The worker
// procedures themselves are public so that tests can run them in place.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "tunnel/credentials.h"
#include "tunnel/tunnel_text.h"
#include "tunnel/tunnel_window.h"

namespace mv::tunnel {

// Status texts are cut to this many characters.
inline constexpr std::size_t kStatusChars = 2047;

// Shows a progress text in the main window's status line, when there is a
// main window, and always writes it (translated where a language is loaded)
// to standard error and to the system's debugger output (where it has one).
void ReportStatus(const TunnelText& text);

// Types 1 and 3: dials the server (DialServer) with a copy of its address.
void DialWorker(const Credentials& credentials);
// Types 4 and 5: adapter check, then the OpenVPN process for its lifetime.
void OpenVpnWorker(const Credentials& credentials);
// Dial-up disconnect: nothing unless connected; else "str_disconnecing" and HangUp.
void HangUpWorker();
// OpenVPN disconnect: "str_disconnecing" and StopOpenVpn.
void StopOpenVpnWorker();
// Waits for an established dial-up link to drop and reports it.
void LinkWatchWorker();
// Removes the TAP device on request of the advanced settings.
void TapRemovalWorker(std::weak_ptr<TunnelWindow> window);

void StartDialWorker(Credentials credentials);
void StartOpenVpnWorker(Credentials credentials);
void StartHangUpWorker();
void StartStopOpenVpnWorker();
void StartLinkWatchWorker();
void StartTapRemovalWorker(std::weak_ptr<TunnelWindow> window);

// Runs `body` on a detached thread, counted among the workers.
void StartWorker(std::function<void()> body);

// Workers started and not yet finished; waits until none are left. For tests
// and an orderly exit; the workers themselves never wait for each other.
bool WaitForWorkers(std::chrono::milliseconds timeout);

// Hangs the dial-up connection up through the dialer, if there is one. Does
// not clear `rasConnection`: the link watch does when the drop is seen.
void HangUp();
// Asks OpenVPN to stop through the OpenVPN worker when it runs one: over
// its exit channel (the management connection's "signal SIGTERM", or the
// named exit event), which falls back to asking the process itself and,
// after the grace period, ending it; else a held process is asked to end.
// Never waits.
void StopOpenVpn();

// Starts `commandLine` (its first word names a program in `folder`) with
// `folder` (or `workingDir`, when given) as the child's working directory.
// When `exeName` does not exist in `folder` (relative to the current
// directory), logs "<exeName>文件不存在,请检查安装目录" and returns null.
// `error` receives the system's error number when nothing was started.
std::unique_ptr<platform::Process> RunInFolder(std::string_view commandLine,
                                               std::string_view exeName,
                                               std::string_view folder, int stdinFd,
                                               int stdoutFd, int stderrFd,
                                               int* error = nullptr,
                                               std::string_view workingDir = {});

// Reads one line ending in CR LF from the pipe into `line` (without its CR LF)
// and returns true. A line must fit in `bufferSize` bytes with its CR LF; a
// longer one makes it return false and leaves the pipe untouched. Waits while
// no CR has arrived yet. False without a status text when the writer is gone;
// false with "str_pipe_closed" on any other failure.
[[nodiscard]] bool ReadPipeLine(platform::PipeReader& pipe, std::string& line,
                                std::size_t bufferSize);

// True when the file system knows the path (relative to the current directory).
bool FileExists(std::string_view path);
// A 32-bit build on a 64-bit kernel.
bool IsWow64();
// Always true here: the system is newer than the oldest the program handled.
bool IsVistaOrLater();

}  // namespace mv::tunnel
