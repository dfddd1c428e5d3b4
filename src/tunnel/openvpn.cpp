#include "tunnel/openvpn.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <thread>

#include "app/language.h"
#include "app/log.h"
#include "platform/fs.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "platform/route_table.h"
#include "platform/text_codec.h"
#include "platform/utf.h"
#include "tunnel/engine.h"
#include "tunnel/management.h"
#include "tunnel/routes.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/workers.h"

namespace mv::tunnel {
namespace {

using namespace std::chrono_literals;

// Two blanks after the program name, as the command has always been written.
constexpr const char* kCommandLine =
    "openvpn  --config client.ovpn --management marevo_exit_event unix --management-query-passwords";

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

void ConnectFailed(const std::string& message) {
  if (auto window = State().Window()) window->OnConnectFailed(message);
}

// Answers OpenVPN's credentials query over its management socket: connects
// once the socket is there, answers, reads the acknowledgement and closes,
// so that the socket is free again for a stop.
class ManagementSession {
 public:
  ManagementSession(std::string userName, std::string password)
      : userName_(std::move(userName)), password_(std::move(password)) {}
  ~ManagementSession() { Finish(); }

  bool Active() const { return state_ != kDone; }

  // Does what can be done now, without waiting.
  void Service() {
    if (state_ == kConnecting) {
      auto socket = platform::LocalSocket::Connect(kExitEventPath);
      if (!socket) return;  // not listening yet
      socket_ = std::move(socket);
      OpenVpnChannel().Set(socket_);
      state_ = kWaiting;
    }
    while (state_ != kDone) {
      std::string bytes;
      const auto status = socket_->Receive(bytes, 0ms);
      if (status == platform::LocalSocket::Status::kTimeout) return;
      if (status != platform::LocalSocket::Status::kData) {
        Finish();
        return;
      }
      lines_.Append(bytes);
      while (state_ != kDone) {
        const auto line = lines_.Next();
        if (!line) break;
        const auto kind = mgmt::Classify(*line);
        if (kind == mgmt::Line::kNeedAuth && state_ == kWaiting) {
          if (!socket_->Send(mgmt::AuthAnswer(userName_, password_))) {
            Finish();
            return;
          }
          state_ = kAnswered;
        } else if (state_ == kAnswered &&
                   (kind == mgmt::Line::kPasswordTaken || kind == mgmt::Line::kError)) {
          Finish();
        }
      }
    }
  }

  void Finish() {
    if (state_ == kDone) return;
    state_ = kDone;
    if (!socket_) return;
    OpenVpnChannel().With([this](std::shared_ptr<platform::LocalSocket>& held) {
      if (held == socket_) held.reset();
    });
    // Take in whatever is still on its way, so that the close is orderly.
    std::string rest;
    while (socket_->Receive(rest, 0ms) == platform::LocalSocket::Status::kData) rest.clear();
    socket_->Close();
  }

 private:
  enum { kConnecting, kWaiting, kAnswered, kDone } state_ = kConnecting;
  std::string userName_;
  std::string password_;
  std::shared_ptr<platform::LocalSocket> socket_;
  mgmt::LineSplitter lines_;
};

// Waits for the ended process so that it is gone (and its device free)
// before the end is reported; one that lingers after closing its output is
// ended.
void Reap(platform::Process& process) {
  for (int i = 0; i < 500; ++i) {
    if (process.TryExitCode()) return;
    std::this_thread::sleep_for(10ms);
  }
  process.Terminate();
  process.Wait();
}

}  // namespace

bool IsValidServerAddress(std::string_view text) {
  return routes::ParseDottedQuad(text).has_value();
}

bool IsValidServerPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  unsigned port = 0;
  std::from_chars(text.data(), text.data() + text.size(), port);
  return port >= 1 && port <= 65535;
}

std::string GetAdapterAddress(const std::string& adapterId) {
  const auto interfaces = State().GetServices().interfaces;
  return interfaces ? interfaces->IPv4Address(adapterId) : "";
}

std::optional<std::string> ReportedAdapter(std::string_view piece) {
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
  if (!FileExists(kTemplatePath)) {
    char text[512];
    std::snprintf(text, sizeof text, "配置文件%s不存在,请检查安装目录", kTemplatePath);
    ShowMessageBox(text);
    return false;
  }
  const auto source = fs::ReadFile(kTemplatePath);
  if (!source) {
    ReportStatus(lang::Translate("str_openfile_failed"));
    return false;
  }
  const std::string out = BuildClientConfig(*source, state.serverAddress.Get(),
                                            state.serverPort.Get(),
                                            state.connectionType == kTypeOpenVpnTcp);
  if (!fs::WriteFileAtomic(kClientConfigPath, out)) {
    ReportStatus(lang::Translate("str_openfile_failed"));
    return false;
  }
  return true;
}

void AppendOpenVpnLog(std::string_view bytes, bool startNew) {
  std::FILE* f = fs::OpenLogFile(kOpenVpnLog, startNew);
  if (!f) return;
  if (startNew) std::fwrite("\xEF\xBB\xBF", 1, 3, f);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void OnOpenVpnLine(std::string_view text) {
  auto& state = State();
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
      window->OnConnected();
      ReportStatus(lang::Translate("str_connect_ok"));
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
  if (auto signal = state.exitEvent.Get()) {
    CloseExitSignal(signal);
    state.exitEvent.With([&](auto& held) {
      if (held == signal) held.reset();
    });
  }
  if (state.connected == 1) {
    state.connected = 0;
    if (auto window = state.Window()) window->OnDisconnected();
  } else if (auto window = state.Window()) {
    window->OnConnectFailed(lang::Translate("str_connect_failed"));
  }
  state.inactivityCount = 0;
}

void RunOpenVpn() {
  auto& state = State();
  // Values from the back end go into a file and a command line: check them
  // before anything is touched.
  if (!IsValidServerAddress(state.serverAddress.Get()) ||
      !IsValidServerPort(state.serverPort.Get())) {
    ConnectFailed(lang::Translate("str_server_invalid"));
    return;
  }
  if (state.routeMode == kRouteBefore) AddRoutes(kRouteBefore);

  platform::PipePair output, input;
  if (!platform::CreatePipe(output) || !platform::CreatePipe(input)) {
    ConnectFailed(lang::Translate("str_connect_failed"));
    return;
  }
  if (!GenerateClientConfig()) {
    ConnectFailed(lang::Translate("str_connect_failed"));
    return;
  }
  std::shared_ptr<platform::Process> process =
      RunInFolder(kCommandLine, kOpenVpnProgram, kOpenVpnFolder, input.read.Get(),
                  output.write.Get(), output.write.Get());
  if (!process) {
    log::WriteLogLine("创建进程出错");
    ConnectFailed(lang::Translate("str_connect_failed"));
    return;
  }
  state.openVpnProcess.Set(process);
  output.write.Close();
  input.read.Close();
  ReportStatus(lang::Translate("str_connecting"));

  auto credential = [](const std::string& text) {
    return utf::TruncateBytes(codec::Utf8ToLocale(text), kCredentialBytes);
  };
  const std::string userName = credential(state.userName.Get());
  const std::string password = credential(state.password.Get());
  state.inactivityCount = 0;
  AppendOpenVpnLog("Openvpn Connect...", true);

  platform::PipeReader reader(std::move(output.read));
  ManagementSession management(userName, password);
  mgmt::LineSplitter lines;
  char piece[kPieceBytes];
  for (;;) {
    if (management.Active()) management.Service();
    std::size_t available = 0;
    if (reader.Peek(piece, sizeof piece, available) != platform::PipeStatus::kOk) break;
    if (available == 0) {
      // Short waits while the credentials query may still come.
      reader.WaitReadable(management.Active() ? 10ms : 50ms);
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
      AppendOpenVpnLog(text, false);
    }
  }
  management.Finish();
  Reap(*process);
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
