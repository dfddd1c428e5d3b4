#include "tunnel/openvpn.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdio>

#include "app/language.h"
#include "app/log.h"
#include "platform/fs.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "platform/route_table.h"
#include "platform/secret.h"
#include "platform/text_codec.h"
#include "platform/tunnel_tools.h"
#include "platform/utf.h"
#include "tunnel/engine.h"
#include "tunnel/management.h"
#include "tunnel/openvpn_config.h"
#include "tunnel/openvpn_push.h"
#include "tunnel/routes.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/workers.h"

namespace mv::tunnel {
namespace {

using namespace std::chrono_literals;

// Two blanks after the program name, as the command has always been written.
// The exit channel is named by its path where it is a socket in the state
// folder; a service also keeps OpenVPN from running anything and from
// taking management connections from anyone but root.
std::string CommandLine(bool hardened) {
  const bool elsewhere = State().GetServices().folders.state != ".";
  const std::string channel = platform::openvpn::ExitThroughSocket() && elsewhere
                                  ? StatePath(kExitEventPath)
                                  : std::string(kExitEventName);
  std::string line = std::string(kOpenVpnProgram) + "  --config client.ovpn " + platform::openvpn::ExitOptions(channel);
  if (hardened) line += " --script-security 1 --management-client-user root";
  return line;
}

constexpr std::size_t kPieceBytes = 1024;
// A credential and its CR LF fit a 128-byte buffer with its terminator.
constexpr std::size_t kCredentialBytes = 125;
constexpr unsigned kInactivityLimit = 6;

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

void ConnectFailed(const TunnelText& message) {
  if (auto window = State().Window()) window->OnConnectFailed(message);
}

// Waits for an ended process (its output is closed) so that it is gone,
// and its device free, before the end is reported. One that lingers is asked
// to end, and killed only when the grace period has passed too.
void Reap(platform::Process& process, std::chrono::milliseconds grace) {
  if (process.WaitFor(1000ms)) return;
  (void)process.Stop();
  if (process.WaitFor(grace)) return;
  process.Terminate();
  process.Wait();
}

// OpenVPN's log of one run, held open for it: a connect brings a few dozen
// pieces, and opening the file for each cost more than writing them. When it
// cannot be opened at the start, each piece tries on its own as before.
class RunLog {
 public:
  RunLog() : path_(StatePath(kOpenVpnLog)), file_(fs::OpenLogFile(path_, true)) {
    if (file_) {
      Write("\xEF\xBB\xBF" "Openvpn Connect...");
    } else {
      AppendOpenVpnLog("Openvpn Connect...", true);
    }
  }
  ~RunLog() { Close(); }
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  void Append(std::string_view bytes) {
    if (!file_) return AppendOpenVpnLog(bytes, false);
    Write(bytes);
  }
  void Close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }

 private:
  // Each piece reaches the file at once, as if it had been closed after it.
  void Write(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), file_);
    std::fflush(file_);
  }
  std::string path_;
  std::FILE* file_;
};

// Whether the stamps of the written config tell a later change apart.
bool Settled(const TunnelState::WrittenConfig& c) {
  return fs::StampSettled(std::max(c.templateFile.changed, c.clientFile.changed), c.noted);
}

}  // namespace

std::string GetAdapterAddress(const std::string& adapterId) {
  const auto interfaces = State().GetServices().interfaces;
  return interfaces ? interfaces->IPv4Address(adapterId) : "";
}

std::optional<std::string> ReportedAdapter(std::string_view piece) {
  // Windows' OpenVPN names the adapter by its "{GUID}" in brackets.
  constexpr std::string_view kWinMarker = "TAP-WIN32 device";
  if (const auto win = piece.find(kWinMarker); win != std::string_view::npos) {
    const auto open = piece.find("[{", win);
    const auto close = open == std::string_view::npos ? open : piece.find("}]", open);
    if (close == std::string_view::npos) return std::nullopt;
    const auto name = piece.substr(open + 1, close - open);
    // A GUID has no blanks; brackets further on are not this line's.
    if (name.find_first_of(" \r\n") != std::string_view::npos) return std::nullopt;
    return std::string(name);
  }
  constexpr std::string_view kMarker = "TUN/TAP device ";
  const auto at = piece.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + kMarker.size();
  const auto end = piece.find_first_of(" \r\n", start);
  if (end == std::string_view::npos || end == start) return std::nullopt;
  if (piece.substr(end, 7) != " opened") return std::nullopt;
  return std::string(piece.substr(start, end - start));
}

std::string BuildClientConfig(std::string_view templateText, std::string_view ip,
                              std::string_view port, bool tcp) {
  std::string out;
  std::size_t at = 0;
  while (at < templateText.size()) {
    auto end = templateText.find('\n', at);
    if (end == std::string_view::npos) end = templateText.size();
    std::string line(templateText.substr(at, end - at));
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (tcp && line.find("explicit-exit-notify") != std::string::npos) continue;
    ReplaceAll(line, "{ip}", ip);
    ReplaceAll(line, "{port}", port);
    ReplaceAll(line, "{proto_name}", tcp ? "tcp-client" : "udp");
    out += line;
    out += '\n';
  }
  return out;
}

bool GenerateClientConfig() {
  auto& state = State();
  const auto services = state.GetServices();
  const std::string address = state.serverAddress.Get();
  const std::string port = state.serverPort.Get();
  const bool tcp = state.connectionType == kTypeOpenVpnTcp;
  const std::string templatePath = DataPath(kTemplatePath);
  const std::string clientPath = StatePath(kClientConfigPath);
  // The time first and then the stamps, so that a change after them shows
  // as a new stamp at the next connect.
  const std::int64_t noted = fs::StampClockNow();
  const auto templateStamp = fs::StampOf(templatePath);
  auto clientStamp = fs::StampOf(clientPath);
  if (templateStamp && clientStamp) {
    const auto last = state.writtenConfig.Get();
    if (last && last->address == address && last->port == port && last->tcp == tcp &&
        last->templateFile == *templateStamp && last->clientFile == *clientStamp &&
        Settled(*last) && std::all_of(last->files.begin(), last->files.end(), FileExists))
      return true;
  }
  if (!FileExists(templatePath)) {
    ShowMessageBox({"配置文件%s不存在,请检查安装目录", templatePath});
    return false;
  }
  const auto source = fs::ReadFile(templatePath);
  if (!source) {
    ReportStatus("str_openfile_failed");
    return false;
  }
  std::string out = BuildClientConfig(*source, address, port, tcp);
  std::vector<std::string> files;
  if (services.hardened) {
    // OpenVPN runs in the state folder; the files it reads stay in the data
    // folder, named there in full.
    auto checked = CheckClientConfig(out, DataPath(kOpenVpnFolder));
    if (!checked.ok) {
      log::WriteLogLine("template.ovpn: refused directive " + checked.refused);
      ShowMessageBox({"msg_openvpn_template_refused", checked.refused});
      return false;
    }
    out = std::move(checked.config);
    files = std::move(checked.files);
  } else {
    for (const auto& name : ConfigFiles(out)) files.push_back(DataPath(std::string(kOpenVpnFolder) + "/" + name));
  }
  // A missing CA (or key) would fail deep inside OpenVPN's start with words
  // the user cannot act on.
  for (const auto& file : files) {
    if (!FileExists(file)) {
      log::WriteLogLine(file + ": missing, OpenVPN cannot check the server");
      ShowMessageBox({"msg_openvpn_file_missing", file});
      return false;
    }
  }
  // Most connects go to a server used before: a file that already says
  // this is left as it is, which spares the write and its flush to disk.
  if (fs::ReadFile(clientPath) != std::optional<std::string>(out)) {
    if (!fs::WriteFileAtomic(clientPath, out)) {
      state.writtenConfig.Set(std::nullopt);
      ReportStatus("str_openfile_failed");
      return false;
    }
    clientStamp = fs::StampOf(clientPath);
  }
  state.writtenConfig.Set(templateStamp && clientStamp
                              ? std::optional(TunnelState::WrittenConfig{address, port, tcp, *templateStamp,
                                                                         *clientStamp, noted, std::move(files)})
                              : std::nullopt);
  return true;
}

void AppendOpenVpnLog(std::string_view bytes, bool startNew) {
  std::FILE* f = fs::OpenLogFile(StatePath(kOpenVpnLog), startNew);
  if (!f) return;
  if (startNew) std::fwrite("\xEF\xBB\xBF", 1, 3, f);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void OnOpenVpnLine(std::string_view text) {
  auto& state = State();
  // Taken in on the side: what decides below is as it was.
  if (const auto pushed = ParsePushReply(text)) state.pushed.With([&](PushedOptions& p) { p.Merge(*pushed); });
  if (text.find("process restarting") != std::string_view::npos) {
    // OpenVPN starts its connection again by itself (its keep-alive ran out,
    // or it was told to): a tunnel that was up carries nothing until it
    // completes again.
    state.pushed.Set({});
    if (state.connected == 1) {
      if (auto window = state.Window()) window->OnReconnecting(true);
    }
  }
  if (text.find("Initialization Sequence Completed") != std::string_view::npos) {
    state.inactivityCount = 0;
    state.connected = 1;
    if (state.routeMode == kRouteRegion) AddRoutes(kRouteRegion);
    const std::string reported = state.tapGuidReported.Get();
    if (!reported.empty()) {
      std::string address = GetAdapterAddress(reported);
      const std::string listed = state.tapGuidListed.Get();
      if (address == "0.0.0.0" && !listed.empty()) address = GetAdapterAddress(listed);
      state.framedIp.Set(address);
    }
    if (auto window = state.Window()) {
      window->OnPushed(state.pushed.Get());
      window->OnConnected(state.framedIp.Get());
      ReportStatus("str_connect_ok");
    }
  } else if (text.find("error") != std::string_view::npos ||
             text.find("Error") != std::string_view::npos) {
    StopOpenVpn();
  } else if (text.find("Inactivity timeout") != std::string_view::npos) {
    if (++state.inactivityCount > kInactivityLimit) StopOpenVpn();
  }
}

void OnOpenVpnEnded() {
  auto& state = State();
  if (state.routeMode == kRouteBefore) DeleteRoutes();
  if (state.connected == 1) {
    state.connected = 0;
    if (auto window = state.Window()) window->OnDisconnected();
  } else if (auto window = state.Window()) {
    window->OnConnectFailed({"str_connect_failed"});
  }
  state.inactivityCount = 0;
}

void RunOpenVpn(const Credentials& credentials) {
  auto& state = State();
  // Values from the back end go into a file and a command line: check them
  // before anything is touched.
  if (!CheckServerValues(state.connectionType, state.serverAddress.Get(), state.serverPort.Get())) {
    ConnectFailed({"str_server_invalid"});
    return;
  }
  const auto services = state.GetServices();
  auto mark = [&services](ConnectStep step) {
    if (services.connectStep) services.connectStep(step);
  };
  const bool routesBefore = state.routeMode == kRouteBefore;
  if (routesBefore) {
    // The tables of mode 1 go in now and need the default route for it.
    RecordDefaultRoute();
    AddRoutes(kRouteBefore);
  }
  // A failure before the process runs ends the connect; the routes of mode
  // 1 go again, or a later connect would send those networks outside.
  auto startFailed = [&] {
    if (routesBefore) DeleteRoutes();
    ConnectFailed({"str_connect_failed"});
  };

  platform::PipePair output, input;
  if (!platform::CreatePipe(output) || !platform::CreatePipe(input)) return startFailed();
  if (!GenerateClientConfig()) return startFailed();
  mark(ConnectStep::kBeforeSpawn);
  // The program is the data folder's; it runs where its configuration is.
  std::shared_ptr<platform::Process> process =
      RunInFolder(CommandLine(services.hardened), kOpenVpnProgram, DataPath(kOpenVpnFolder), input.read.Get(),
                  output.write.Get(), output.write.Get(), nullptr, StatePath(kOpenVpnFolder));
  if (!process) {
    log::WriteLogLine("创建进程出错");
    return startFailed();
  }
  mark(ConnectStep::kSpawned);
  auto credential = [](const std::string& text) {
    return utf::TruncateBytes(codec::Utf8ToLocale(text), kCredentialBytes);
  };
  std::string userName = credential(credentials.userName);
  std::string password = credential(credentials.password);
  auto management = std::make_shared<OpenVpnManagement>(StatePath(kExitEventPath), userName, password);
  // The connection first, so that a stop asked for from now on finds it.
  state.management.Set(management);
  state.openVpnProcess.Set(process);
  output.write.Close();
  input.read.Close();
  ReportStatus("str_connecting");
  state.inactivityCount = 0;
  state.pushed.Set({});
  RunLog runLog;
  // Otherwise the default route is needed only once the tunnel is up, and it
  // is looked up while OpenVPN starts. OpenVPN can change no route before it
  // has the credentials, and those are answered below, after this.
  if (!routesBefore) RecordDefaultRoute();

  const auto grace = services.stopGrace;
  // Without a management socket OpenVPN is asked to end through its exit
  // event, and the credentials go to its prompts.
  const bool bySocket = platform::openvpn::ExitThroughSocket();
  platform::PipeReader reader(std::move(output.read));
  mgmt::LineSplitter lines;
  std::optional<std::chrono::steady_clock::time_point> killAt;
  char piece[kPieceBytes];
  for (;;) {
    // Lowered before the request is looked at, so none can slip past the wait.
    management->Wake().Clear();
    const bool wasConnected = management->Connected(), wasAnswered = management->Answered();
    if (bySocket) management->Service();
    if (!wasConnected && management->Connected()) mark(ConnectStep::kManagementConnected);
    if (!wasAnswered && management->Answered()) mark(ConnectStep::kCredentialsSent);
    if (management->Answered() && !password.empty()) {
      // Answered over the management socket: the prompts on standard input
      // will not come, and the credentials are not kept.
      secret::Wipe(userName);
      secret::Wipe(password);
    }
    if (management->TakeStopRequest() && !killAt) {
      // OpenVPN that cannot be told is asked by the system (a signal, or an
      // end at once where there is none); either way it may take the grace
      // period to leave in good order.
      const bool asked = bySocket ? management->SendStop() : platform::openvpn::SignalExit(kExitEventName);
      if (!asked) (void)process->Stop();
      killAt = std::chrono::steady_clock::now() + grace;
    }
    std::size_t available = 0;
    if (reader.Peek(piece, sizeof piece, available) != platform::PipeStatus::kOk) break;
    if (available == 0) {
      // Output, management and a stop request all wake the wait at once. Only
      // while OpenVPN has not opened its socket is it looked for again now
      // and then (its output says when it listens).
      auto timeout = !bySocket || management->Connected() || management->Answered() ? -1ms : 50ms;
      if (killAt) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *killAt - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          // Ended for good. Its output is not waited for: a child of its own
          // may still hold the pipe open, and the end must be reported.
          process->Terminate();
          killAt = std::chrono::steady_clock::time_point::max();
          break;
        }
        if (timeout.count() < 0 || left < timeout) timeout = left;
      }
      platform::WaitForAny(&reader, management->Socket(), &management->Wake(), timeout);
      continue;
    }
    std::size_t got = 0;
    if (reader.Read(piece, available, got) != platform::PipeStatus::kOk) break;
    const std::string_view text(piece, got);
    if (text.find("Enter Auth Username:") != std::string_view::npos) {
      (void)platform::WriteAll(input.write.Get(), userName + "\r\n");
    } else if (text.find("Enter Auth Password:") != std::string_view::npos) {
      (void)platform::WriteAll(input.write.Get(), password + "\r\n");
      input.write.Close();
    } else {
      // Reactions go line by line: a piece may carry several lines (two
      // time-outs, or a success and a time-out) that must each count. The
      // device is taken first, so that a line that also completes the
      // connect already knows it.
      lines.Append(text);
      while (auto line = lines.Next()) {
        if (auto device = ReportedAdapter(*line)) state.tapGuidReported.Set(*device);
        OnOpenVpnLine(*line);
      }
      runLog.Append(text);
    }
  }
  runLog.Close();
  secret::Wipe(userName);
  secret::Wipe(password);
  state.management.With([&](std::shared_ptr<OpenVpnManagement>& held) {
    if (held == management) held.reset();
  });
  management->Close();
  if (killAt == std::chrono::steady_clock::time_point::max()) {
    process->Wait();
  } else {
    Reap(*process, grace);
  }
  // Let go of the process before the end is reported: the window may start
  // the next connect at once.
  state.openVpnProcess.With([&](std::shared_ptr<platform::Process>& held) {
    if (held == process) held.reset();
  });
  OnOpenVpnEnded();
  reader.Close();
  input.write.Close();
}

}  // namespace mv::tunnel
