// The address of one interface, asked in a network namespace of the test's
// own (root needed; skipped without).
#include <gtest/gtest.h>
#include <sched.h>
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
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A namespace of this process alone: it and its devices go with it.
    ::close(out[0]);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    const std::string setUp = "ip link add " + a + " type veth peer name " + b + " && ip addr add 192.0.2.7/24 dev " +
                              a + " && ip addr add 192.0.2.9/24 dev " + a + " && ip addr add 192.0.2.8/24 dev " + a +
                              " label " + a + ":1";
    if (std::system(setUp.c_str()) != 0) ::_exit(78);
    const auto interfaces = MakeSystemNetInterfaces();
    std::string said;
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
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace of our own (root needed)";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "setting up the devices failed";
  std::size_t at = 0;
  for (const auto& c : cases) {
    const auto end = said.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(said.substr(at, end - at), c.address) << c.name;
    at = end + 1;
  }
}

}  // namespace
}  // namespace mv::platform
