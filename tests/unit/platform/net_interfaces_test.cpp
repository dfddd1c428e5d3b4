// The address and the byte counts of one interface, asked in a network
// namespace of the test's own (root needed; skipped without).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/net_interfaces.h"

namespace mv::platform {
namespace {

TEST(NetInterfaces, TheFirstIPv4AddressOfANamedInterface) {
  // Names carry the process id, so concurrent runs do not collide.
  const std::string a = "mva" + std::to_string(::getpid()), b = "mvb" + std::to_string(::getpid());
  struct Case {
    std::string name;
    std::string address;
  } cases[] = {
      {"lo", "0.0.0.0"},  // there, without an address
      {a, "192.0.2.7"},   // the first of two
      {a + ":1", "192.0.2.8"},  // a labelled address answers to its label
      {a + ":2", "0.0.0.0"},   // an unknown label names its device
      {b, "0.0.0.0"},
      {"nosuch" + std::to_string(::getpid()), ""},
      {"a-name-longer-than-any-device", ""},
      {"", ""},
  };
  // The child reports its answers through this pipe, one line per case in the order of cases.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A namespace of this process alone: it and its devices go with it.
    ::close(out[0]);
    // Exit status 77 means no network namespace could be made; the parent turns it into a skip.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    const std::string setUp = "ip link add " + a + " type veth peer name " + b + " && ip addr add 192.0.2.7/24 dev " +
                              a + " && ip addr add 192.0.2.9/24 dev " + a + " && ip addr add 192.0.2.8/24 dev " + a +
                              " label " + a + ":1";
    if (std::system(setUp.c_str()) != 0) ::_exit(78);
    const auto interfaces = MakeSystemNetInterfaces();
    std::string said;
    // An interface the lookup does not find answers with an empty string, which still ends up as
    // an empty line here.
    for (const auto& c : cases) said += interfaces->IPv4Address(c.name) + "\n";
    ::_exit(::write(out[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 79);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Checked only after waitpid, so the child is always reaped before the test returns or skips.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace of our own (root needed)";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "setting up the devices failed";
  // Walks the reply line by line in the order of cases; a missing line fails the test instead of
  // reading out of range.
  std::size_t at = 0;
  for (const auto& c : cases) {
    const auto end = said.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(said.substr(at, end - at), c.address) << c.name;
    at = end + 1;
  }
}

// The kernel's table as it stands, and as it must not be read.
TEST(NetInterfaces, TrafficFromTheKernelsTable) {
  // The kernel table: two header lines, then one line per device with 8 receive and 8 transmit
  // counters after the colon.
  const std::string table =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
      "compressed\n"
      "    lo:     640       8    0    0    0     0          0         0      640       8    0    0    0     0       0 "
      "         0\n"
      "marevo00: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
      "marevo0: 18446744073709551615 5 0 0 0 0 0 0 4096 7 0 0 0 0 0 0\n"
      "short: 1 2 3\n"
      "word: 1 2 3 4 5 6 7 8 x 10 11 12 13 14 15 16\n"
      "long: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n";
  struct Case {
    const char* name;
    std::optional<NetInterfaces::Traffic> traffic;
  } cases[] = {
      {"lo", NetInterfaces::Traffic{640, 640}},
      {"marevo0", NetInterfaces::Traffic{18446744073709551615u, 4096}},  // not taken for "marevo00"
      {"marevo00", NetInterfaces::Traffic{1, 9}},
      {"short", std::nullopt},
      {"word", std::nullopt},
      {"long", std::nullopt},
      {"face |bytes    packets errs drop fifo frame compressed multicast|bytes", std::nullopt},
      {"nosuch", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInterfaceTraffic(table, c.name), c.traffic) << c.name;
  // The same line without a trailing line feed must not count.
  EXPECT_EQ(ParseInterfaceTraffic("lo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", "lo"), std::nullopt)
      << "a line cut before its line feed";
}

// Datagrams over loopback show in its counts, both ways.
TEST(NetInterfaces, TrafficOfARealInterface) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    // A fresh namespace has lo down; it is brought up so datagrams can pass over it.
    if (std::system("ip link set lo up") != 0) ::_exit(78);
    const auto interfaces = MakeSystemNetInterfaces();
    const auto before = interfaces->TrafficOf("lo");
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Port 9 is UDP discard; nothing needs to listen, because the datagrams are counted on
    // loopback either way.
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string payload(1000, 'x');
    for (int i = 0; i < 3; ++i)
      (void)::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const auto after = interfaces->TrafficOf("lo");
    // TrafficOf returns nothing for an unknown device; none records that as 1.
    const bool none = !interfaces->TrafficOf("nosuch" + std::to_string(::getpid()));
    // The child reports whether both counts exist, the received and sent differences, and the
    // unknown-device result as one line of four numbers.
    char said[128];
    const int n = std::snprintf(said, sizeof said, "%d %llu %llu %d\n", before && after,
                                after ? static_cast<unsigned long long>(after->received - before->received) : 0ull,
                                after ? static_cast<unsigned long long>(after->sent - before->sent) : 0ull, none);
    ::_exit(::write(out[1], said, static_cast<std::size_t>(n)) == n ? 0 : 79);
  }
  ::close(out[1]);
  char buf[128] = {};
  // One byte is held back so the zeroed buffer stays terminated for sscanf.
  const ssize_t n = ::read(out[0], buf, sizeof buf - 1);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace of our own (root needed)";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_GT(n, 0);
  int counted = 0, none = 0;
  unsigned long long received = 0, sent = 0;
  ASSERT_EQ(std::sscanf(buf, "%d %llu %llu %d", &counted, &received, &sent, &none), 4) << buf;
  EXPECT_EQ(counted, 1);
  // Three datagrams of 1000 bytes with their headers, out and back in.
  EXPECT_GE(received, 3000u);
  // On loopback each datagram is both sent and received, so both differences reach at least 3000.
  EXPECT_GE(sent, 3000u);
  EXPECT_EQ(none, 1);
}

}  // namespace
}  // namespace mv::platform
