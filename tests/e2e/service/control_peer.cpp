// A peer of the service's control socket for tests: the lines read from
// standard input are sent, the lines received are written to standard
// output, one at a time, as they come. Ends when the service closes the
// connection (exit 0) or standard input ends (then it closes it, exit 0);
// 2 when it cannot connect, with the reason on standard error.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/local_socket.h"

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mv-control-peer SOCKET\n");
    return 2;
  }
  int error = 0;
  auto socket = mv::platform::LocalSocket::Connect(argv[1], &error);
  if (!socket) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(error));
    std::printf("unreachable errno=%d\n", error);
    std::fflush(stdout);
    return 2;
  }
  std::string input;
  bool inputOpen = true;
  for (;;) {
    std::string received;
    const auto status = socket->Receive(received, std::chrono::milliseconds(inputOpen ? 20 : 200));
    if (status == mv::platform::LocalSocket::Status::kClosed || status == mv::platform::LocalSocket::Status::kFailed) {
      std::printf("closed\n");
      std::fflush(stdout);
      return 0;
    }
    if (!received.empty()) {
      std::fwrite(received.data(), 1, received.size(), stdout);
      std::fflush(stdout);
    }
    if (!inputOpen) continue;
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) continue;
    char buf[4096];
    const ssize_t got = ::read(0, buf, sizeof buf);
    if (got <= 0) return 0;  // the test is done with it: the connection goes
    input.append(buf, static_cast<std::size_t>(got));
    for (auto nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n')) {
      if (!socket->Send(input.substr(0, nl + 1))) {
        // What came before the service closed is still there to read.
        std::string rest;
        while (socket->Receive(rest, std::chrono::milliseconds(200)) == mv::platform::LocalSocket::Status::kData) {
        }
        std::fwrite(rest.data(), 1, rest.size(), stdout);
        std::printf("closed\n");
        std::fflush(stdout);
        return 0;
      }
      input.erase(0, nl + 1);
    }
  }
}
