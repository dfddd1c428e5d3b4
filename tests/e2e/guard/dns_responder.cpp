// A resolver for the leak lab: answers every question of type A over UDP
// with one address, and counts the queries it got (each one written to
// standard output as "query <name>", for the test to count).
//
//   mv-dns-responder <listen address> <answer address>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mv-dns-responder <listen address> <answer address>\n");
    return 2;
  }
  in_addr answer{};
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(53);
  if (::inet_pton(AF_INET, argv[1], &local.sin_addr) != 1 || ::inet_pton(AF_INET, argv[2], &answer) != 1) return 2;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("mv-dns-responder");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  unsigned char packet[512];
  for (;;) {
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t got = ::recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (got < 12) continue;
    // The question's name, label by label, then its type and class.
    std::size_t at = 12;
    std::string name;
    while (at < static_cast<std::size_t>(got) && packet[at] != 0 && packet[at] < 64) {
      const std::size_t length = packet[at];
      if (at + 1 + length > static_cast<std::size_t>(got)) break;
      name += (name.empty() ? "" : ".") + std::string(reinterpret_cast<char*>(packet + at + 1), length);
      at += 1 + length;
    }
    if (at + 5 > static_cast<std::size_t>(got) || packet[at] != 0) continue;
    const std::size_t questionEnd = at + 5;
    std::printf("query %s\n", name.c_str());
    std::fflush(stdout);
    const bool typeA = packet[at + 1] == 0 && packet[at + 2] == 1;
    unsigned char reply[512];
    std::memcpy(reply, packet, questionEnd);
    reply[2] = 0x81;  // a response, recursion desired as asked
    reply[3] = 0x80;  // recursion available, no error
    reply[6] = 0;
    reply[7] = typeA ? 1 : 0;  // answers
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    std::size_t size = questionEnd;
    if (typeA) {
      const unsigned char record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4};
      std::memcpy(reply + size, record, sizeof record);
      size += sizeof record;
      std::memcpy(reply + size, &answer, 4);
      size += 4;
    }
    (void)::sendto(fd, reply, size, 0, reinterpret_cast<sockaddr*>(&from), fromSize);
  }
}
