// A front end of the service for the leak lab, on the window's own engine
// (RemoteEngine): the lines read from standard input are its requests, and
// every report the engine makes to its window is written to standard
// output, one a line:
//   connect <type> <address> <port> [reconnect=0|1] [interval=N] [guard=0|1] [lan=0|1]
//   disconnect
// Reports: "status <key>", "connected <ip>", "failed <key>", "disconnected",
// "reconnecting", "held", "notice <key>".
//
//   mv-guard-frontend <socket> <user> <password>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "control/remote_engine.h"
#include "tunnel/tunnel_window.h"

namespace {

std::mutex outputMutex;

void Say(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class PrintingWindow final : public mv::tunnel::TunnelWindow {
 public:
  void ReportStatus(const mv::tunnel::TunnelText& text) override { Say("status " + text.key); }
  void OnConnected(const std::string& framedIp) override { Say("connected " + framedIp); }
  void OnConnectFailed(const mv::tunnel::TunnelText& message) override { Say("failed " + message.key); }
  void OnDisconnected() override { Say("disconnected"); }
  void OnReconnecting(bool automatic) override { Say(automatic ? "reconnecting" : "held"); }
};

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: mv-guard-frontend <socket> <user> <password>\n");
    return 2;
  }
  using namespace std::chrono_literals;
  mv::control::RemoteEngine engine(argv[1], mv::control::RejoinTimes{200ms, 60s});
  auto window = std::make_shared<PrintingWindow>();
  engine.SetWindow(window);
  engine.SetMessageBox([](const mv::tunnel::TunnelText& text) { Say("notice " + text.key); });
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "connect") {
      mv::tunnel::ConnectRequest request;
      words >> request.connectionType >> request.serverAddress >> request.serverPort;
      request.regionCode = 1;
      request.credentials = mv::tunnel::Credentials(argv[2], argv[3]);
      std::string option;
      while (words >> option) {
        const auto eq = option.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = option.substr(0, eq);
        const int value = std::stoi(option.substr(eq + 1));
        if (key == "reconnect") request.reconnect = value != 0;
        if (key == "interval") request.reconnectInterval = value;
        if (key == "guard") request.guard = value != 0;
        if (key == "lan") request.allowLan = value != 0;
      }
      engine.StartConnect(request);
    } else if (verb == "disconnect") {
      engine.StartDisconnect(4);
    }
  }
  engine.CloseSession();
  engine.SetWindow(nullptr);
  return 0;
}
