// The control socket's server with real sockets in a scratch folder: the
// file it makes, who connects with which credentials, lines, limits,
// closing, waking, and a socket handed over by the service manager.
#include "platform/control_server.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace mv::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Kind = ControlServer::Event::Kind;
using Limits = ControlServer::Limits;

// Bound for waits that are expected to end; never reached when all is well.
constexpr auto kBound = 10s;
constexpr gid_t kGroup = 4242;  // a group id of our own, with no name
constexpr uid_t kNobody = 65534;

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  return addr;
}

// A connected client socket, or -1 with errno set.
int Connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = AddressOf(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  timeval bound{static_cast<time_t>(kBound.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  return fd;
}

// A socket file bound at `path`: listening, or left behind by a server
// that is gone when `listening` is false (closed without removing it).
int BindAt(const std::string& path, bool listening, int type = SOCK_STREAM) {
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = AddressOf(path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (listening && ::listen(fd, 4) != 0) return -1;
  return fd;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything until the server closes (or the bound passes).
std::string ReadToEnd(int fd) {
  std::string all;
  char chunk[65536];
  ssize_t n;
  while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) all.append(chunk, static_cast<std::size_t>(n));
  return all;
}

// The next event, within the bound.
ControlServer::Event Next(ControlServer& server) {
  auto e = server.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kBound));
  EXPECT_NE(e.kind, Kind::kTimeout) << "nothing happened in time";
  return e;
}

// Whatever is ready now. Bytes written to a local socket are readable as
// soon as the write returns, so nothing is missed by not waiting.
std::vector<ControlServer::Event> Drain(ControlServer& server) {
  std::vector<ControlServer::Event> events;
  for (auto e = server.Wait(0ms); e.kind != Kind::kTimeout; e = server.Wait(0ms)) events.push_back(std::move(e));
  return events;
}

std::vector<gid_t> Sorted(std::vector<gid_t> groups) {
  std::sort(groups.begin(), groups.end());
  return groups;
}

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unprivileged children must reach the socket inside.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  }

  std::string Path(const std::string& name = "control.sock") const { return (dir_.path() / name).string(); }

  std::unique_ptr<ControlServer> Listen(Limits limits = {}) {
    int error = 0;
    // Giving the file a group of its own takes root.
    const auto group = ::geteuid() == 0 ? std::optional<gid_t>(kGroup) : std::nullopt;
    auto server = ControlServer::Listen(Path(), 0660, group, limits, &error);
    EXPECT_NE(server, nullptr) << std::strerror(error);
    return server;
  }

  // A client accepted by the server: its socket and its peer id.
  std::pair<int, ControlServer::PeerId> Accepted(ControlServer& server) {
    const int fd = Connect(Path());
    EXPECT_GE(fd, 0) << std::strerror(errno);
    const auto e = Next(server);
    EXPECT_EQ(e.kind, Kind::kAccepted);
    fds_.push_back(fd);
    return {fd, e.peer};
  }

  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }

  test::TempDir dir_;
  std::vector<int> fds_;
};

bool Root() { return ::geteuid() == 0; }

TEST_F(ControlServerTest, SocketFileHasItsModeAndGroupAndGoesWithTheServer) {
  if (!Root()) GTEST_SKIP() << "needs root to give the file a group";
  const struct Case {
    mode_t mode;
    std::optional<gid_t> group;
    gid_t expectedGroup;
  } cases[] = {{0660, kGroup, kGroup}, {0600, std::nullopt, ::getegid()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    {
      auto server = ControlServer::Listen(Path(), c.mode, c.group, {});
      ASSERT_NE(server, nullptr);
      struct stat st{};
      ASSERT_EQ(::lstat(Path().c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      EXPECT_EQ(st.st_gid, c.expectedGroup);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path())));
  }
}

TEST_F(ControlServerTest, WhatIsAlreadyAtThePath) {
  test::WriteBytes(Path("target"), "keep");
  const struct Case {
    const char* name;
    void (*make)(const std::string& path, const std::string& target);
    int error;  // 0: the server listens there
  } cases[] = {
      {"regular file", [](const std::string& p, const std::string&) { test::WriteBytes(p, "keep"); }, EEXIST},
      {"folder", [](const std::string& p, const std::string&) { fs::create_directory(p); }, EEXIST},
      {"link to a file", [](const std::string& p, const std::string& t) { fs::create_symlink(t, p); }, EEXIST},
      {"socket left behind", [](const std::string& p, const std::string&) { ::close(BindAt(p, false)); }, 0},
      {"nothing", [](const std::string&, const std::string&) {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    c.make(path, Path("target"));
    int error = -1;
    auto server = ControlServer::Listen(path, 0600, std::nullopt, {}, &error);
    if (c.error == 0) {
      ASSERT_NE(server, nullptr) << std::strerror(error);
      const int fd = Connect(path);
      EXPECT_GE(fd, 0);
      ::close(fd);
    } else {
      EXPECT_EQ(server, nullptr);
      EXPECT_EQ(error, c.error);
    }
  }
  EXPECT_EQ(test::ReadBytes(Path("regular file")), "keep");
  EXPECT_TRUE(fs::is_directory(Path("folder")));
  EXPECT_EQ(test::ReadBytes(Path("target")), "keep");
}

TEST_F(ControlServerTest, ASocketInUseIsNotTakenOver) {
  const int other = BindAt(Path(), true);
  ASSERT_GE(other, 0);
  int error = 0;
  EXPECT_EQ(ControlServer::Listen(Path(), 0600, std::nullopt, {}, &error), nullptr);
  EXPECT_EQ(error, EADDRINUSE);
  // Still the other server's.
  const int fd = Connect(Path());
  EXPECT_GE(fd, 0);
  ::close(fd);
  ::close(other);
}

TEST_F(ControlServerTest, PeerInThisProcessHasItsCredentials) {
  auto server = Listen();
  ASSERT_NE(server, nullptr);
  fds_.push_back(Connect(Path()));
  ASSERT_GE(fds_.back(), 0);
  const auto e = Next(*server);
  ASSERT_EQ(e.kind, Kind::kAccepted);
  EXPECT_EQ(e.credentials.pid, ::getpid());
  EXPECT_EQ(e.credentials.uid, ::geteuid());
  EXPECT_EQ(e.credentials.gid, ::getegid());
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  groups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  EXPECT_EQ(Sorted(e.credentials.groups), Sorted(groups));
  EXPECT_EQ(server->PeerCount(), 1u);
}

// A child that becomes nobody with the given supplementary groups, connects,
// says "hello" and waits for "ok". Its exit code: 0 when answered, else the
// errno value of the step that failed.
pid_t UnprivilegedClient(const std::string& path, const std::vector<gid_t>& groups) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0)
    ::_exit(100);
  const int fd = Connect(path);
  if (fd < 0) ::_exit(errno);
  if (!WriteAll(fd, "hello\n")) ::_exit(101);
  ::_exit(ReadToEnd(fd) == "ok\n" ? 0 : 102);
}

int ExitCode(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(ControlServerTest, UnprivilegedPeersByTheirGroups) {
  if (!Root()) GTEST_SKIP() << "needs root to become another user";
  auto server = Listen();
  ASSERT_NE(server, nullptr);

  // In the socket's group: let in, and seen as it is.
  const pid_t member = UnprivilegedClient(Path(), {100, kGroup});
  auto e = Next(*server);
  ASSERT_EQ(e.kind, Kind::kAccepted);
  EXPECT_EQ(e.credentials.pid, member);
  EXPECT_EQ(e.credentials.uid, kNobody);
  EXPECT_EQ(e.credentials.gid, kNobody);
  EXPECT_EQ(Sorted(e.credentials.groups), (std::vector<gid_t>{100, kGroup}));
  EXPECT_TRUE(PeerMayControl(e.credentials, kGroup));
  EXPECT_FALSE(PeerMayControl(e.credentials, kGroup + 1));
  const auto peer = e.peer;
  e = Next(*server);
  EXPECT_EQ(e.kind, Kind::kLine);
  EXPECT_EQ(e.line, "hello");
  ASSERT_TRUE(server->Send(peer, "ok\n"));
  server->Close(peer);
  EXPECT_EQ(Next(*server).kind, Kind::kClosed);
  EXPECT_EQ(ExitCode(member), 0);

  // Not in it: the file's mode keeps it out before the server sees it.
  EXPECT_EQ(ExitCode(UnprivilegedClient(Path(), {100})), EACCES);
  EXPECT_TRUE(Drain(*server).empty());
}

TEST_F(ControlServerTest, Lines) {
  const struct Case {
    const char* name;
    std::vector<std::string> writes;
    bool clientCloses;
    std::vector<std::string> lines;
    bool closed;  // the peer is gone at the end
  } cases[] = {
      {"split across writes", {"hel", "lo ver", "sion=1\n"}, false, {"hello version=1"}, false},
      {"two lines in one write", {"a\nb\n"}, false, {"a", "b"}, false},
      {"CR LF", {"a\r\n", "b\r", "\n"}, false, {"a", "b"}, false},
      {"longest line, with its line feed", {std::string(15, 'x') + "\n"}, false, {std::string(15, 'x')}, false},
      {"one byte too long", {"ok\n", std::string(16, 'x') + "\nlater\n"}, false, {"ok"}, true},
      {"too long before its line feed", {"ok\n", std::string(40, 'x')}, false, {"ok"}, true},
      {"lines before leaving, not a cut one", {"a\nb\nc"}, true, {"a", "b"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Listen({16, 1 << 20, 4});
    ASSERT_NE(server, nullptr);
    const auto [fd, peer] = Accepted(*server);
    std::vector<ControlServer::Event> events;
    for (const auto& bytes : c.writes) {
      ASSERT_TRUE(WriteAll(fd, bytes));
      for (auto& e : Drain(*server)) events.push_back(std::move(e));
    }
    if (c.clientCloses) {
      ::shutdown(fd, SHUT_RDWR);
      for (auto& e : Drain(*server)) events.push_back(std::move(e));
    }
    std::vector<std::string> lines;
    for (const auto& e : events) {
      EXPECT_EQ(e.peer, peer);
      if (e.kind == Kind::kLine) lines.push_back(e.line);
    }
    EXPECT_EQ(lines, c.lines);
    const bool closed = !events.empty() && events.back().kind == Kind::kClosed;
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(server->PeerCount(), c.closed ? 0u : 1u);
    if (c.closed && !c.clientCloses) {
      EXPECT_EQ(ReadToEnd(fd), "");  // the server hung up
    }
  }
}

TEST_F(ControlServerTest, PeerThatNeverReadsIsDroppedWithoutBlocking) {
  auto server = Listen({1024, 64 * 1024, 4});
  ASSERT_NE(server, nullptr);
  const auto [fd, peer] = Accepted(*server);
  const std::string block(4096, 'e');
  std::size_t sent = 0;
  while (sent < (64u << 20) && server->Send(peer, block)) sent += block.size();
  // The socket's buffer and the queue, nowhere near what was offered.
  EXPECT_LT(sent, 16u << 20);
  EXPECT_EQ(server->PeerCount(), 0u);
  EXPECT_FALSE(server->Send(peer, "more\n"));
  const auto e = Next(*server);
  EXPECT_EQ(e.kind, Kind::kClosed);
  EXPECT_EQ(e.peer, peer);
}

TEST_F(ControlServerTest, CloseSendsWhatIsQueuedFirstUnlessToldNotTo) {
  std::string bytes;
  for (int i = 0; bytes.size() < (2u << 20); ++i) bytes += "line " + std::to_string(i) + "\n";
  for (const bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "flush" : "at once");
    auto server = Listen({1024, 8u << 20, 4});
    ASSERT_NE(server, nullptr);
    const auto [fd, peer] = Accepted(*server);
    ASSERT_TRUE(server->Send(peer, bytes));  // more than the socket holds: the rest is queued
    // A line handed out before the close, and one read but not handed out.
    ASSERT_TRUE(WriteAll(fd, "first\nsecond\n"));
    ASSERT_EQ(Next(*server).line, "first");
    server->Close(peer, flush);
    EXPECT_FALSE(server->Send(peer, "after close\n"));
    std::string received;
    std::thread reader([&, fd = fd] { received = ReadToEnd(fd); });
    const auto e = Next(*server);
    reader.join();
    EXPECT_EQ(e.kind, Kind::kClosed);  // not "second": nothing more is heard of a peer being closed
    EXPECT_EQ(e.peer, peer);
    EXPECT_EQ(server->PeerCount(), 0u);
    if (flush) {
      EXPECT_TRUE(received == bytes) << received.size() << " of " << bytes.size() << " bytes";
    } else {
      EXPECT_LT(received.size(), bytes.size());
      EXPECT_EQ(bytes.compare(0, received.size(), received), 0);
    }
  }
}

// A client that asks something and hangs up at once ("disconnect" from a
// script): finding it gone when sending to it still lets its request be read.
TEST_F(ControlServerTest, APeerThatWentStillHasItsLastLineRead) {
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "found gone with bytes queued for it" : "found gone by a send");
    auto server = Listen({1024, 8u << 20, 4});
    ASSERT_NE(server, nullptr);
    const auto [fd, peer] = Accepted(*server);
    if (queued) {
      ASSERT_TRUE(server->Send(peer, std::string(2u << 20, 'q')));
    }
    ASSERT_TRUE(WriteAll(fd, "disconnect\n"));
    ::shutdown(fd, SHUT_RDWR);
    if (!queued) {
      EXPECT_FALSE(server->Send(peer, "state phase=idle\n"));
    }
    const auto events = Drain(*server);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::kLine);
    EXPECT_EQ(events[0].line, "disconnect");
    EXPECT_EQ(events[1].kind, Kind::kClosed);
  }
}

TEST_F(ControlServerTest, PeersBeyondTheLimitAreTurnedAway) {
  auto server = Listen({1024, 1 << 20, 2});
  ASSERT_NE(server, nullptr);
  const auto [first, firstId] = Accepted(*server);
  const auto [second, secondId] = Accepted(*server);
  const int third = Connect(Path());
  ASSERT_GE(third, 0);
  EXPECT_TRUE(Drain(*server).empty());
  EXPECT_EQ(ReadToEnd(third), "");  // closed at once
  ::close(third);
  EXPECT_EQ(server->PeerCount(), 2u);

  // Room again once one leaves; ids are never given twice.
  ::shutdown(first, SHUT_RDWR);
  EXPECT_EQ(Next(*server).kind, Kind::kClosed);
  const auto [fourth, fourthId] = Accepted(*server);
  EXPECT_NE(fourthId, firstId);
  EXPECT_NE(fourthId, secondId);
  EXPECT_EQ(server->PeerCount(), 2u);
}

TEST_F(ControlServerTest, WakeFromAnotherThread) {
  auto server = Listen();
  ASSERT_NE(server, nullptr);
  std::thread other([&] { server->Wake(); });
  EXPECT_EQ(Next(*server).kind, Kind::kWoken);
  other.join();
  // Wakes before a wait are kept, and several make one.
  server->Wake();
  server->Wake();
  EXPECT_EQ(server->Wait(0ms).kind, Kind::kWoken);
  EXPECT_EQ(server->Wait(0ms).kind, Kind::kTimeout);
  // Lines already read come first.
  const auto [fd, peer] = Accepted(*server);
  ASSERT_TRUE(WriteAll(fd, "a\nb\n"));
  EXPECT_EQ(Next(*server).line, "a");
  server->Wake();
  EXPECT_EQ(Next(*server).line, "b");
  EXPECT_EQ(Next(*server).kind, Kind::kWoken);
}

// What the service manager hands over, tried in a child of its own: the
// variables and descriptor 3 are the process's.
enum class Passed { kNothing, kListening, kOtherProcess, kPipe, kNotListening, kDatagram, kBadCount };

// 0 when FromServiceManager did as it should, else the number of the check
// that failed.
int TakeOver(Passed passed, const std::string& path) {
  int fd = -1;
  int pipeFds[2];
  switch (passed) {
    case Passed::kNothing: break;
    case Passed::kListening:
    case Passed::kOtherProcess:
    case Passed::kBadCount: fd = BindAt(path, true); break;
    case Passed::kNotListening: fd = BindAt(path, false); break;
    case Passed::kDatagram: fd = BindAt(path, false, SOCK_DGRAM); break;
    case Passed::kPipe:
      if (::pipe(pipeFds) != 0) return 1;
      fd = pipeFds[0];
      break;
  }
  if (passed != Passed::kNothing) {
    if (fd < 0 || ::dup2(fd, 3) != 3) return 2;
    ::fcntl(3, F_SETFD, 0);  // as passed: inherited, blocking
    const pid_t pid = passed == Passed::kOtherProcess ? ::getppid() : ::getpid();
    ::setenv("LISTEN_PID", std::to_string(pid).c_str(), 1);
    ::setenv("LISTEN_FDS", passed == Passed::kBadCount ? "0" : "1", 1);
    ::setenv("LISTEN_FDNAMES", "control", 1);
  } else {
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
  }
  int error = -1;
  auto server = ControlServer::FromServiceManager({}, &error);
  if (std::getenv("LISTEN_PID") || std::getenv("LISTEN_FDS") || std::getenv("LISTEN_FDNAMES")) return 3;
  switch (passed) {
    case Passed::kNothing:
    case Passed::kOtherProcess: return !server && error == 0 ? 0 : 4;
    case Passed::kPipe: return !server && error == ENOTSOCK ? 0 : 5;
    case Passed::kNotListening:
    case Passed::kDatagram:
    case Passed::kBadCount: return !server && error == EINVAL ? 0 : 6;
    case Passed::kListening: break;
  }
  if (!server) return 7;
  if ((::fcntl(3, F_GETFD) & FD_CLOEXEC) == 0 || (::fcntl(3, F_GETFL) & O_NONBLOCK) == 0) return 8;
  const int client = Connect(path);
  if (client < 0 || !WriteAll(client, "hello\n")) return 9;
  const auto accepted = server->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kBound));
  if (accepted.kind != ControlServer::Event::Kind::kAccepted || accepted.credentials.pid != ::getpid()) return 10;
  if (server->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kBound)).line != "hello") return 11;
  return 0;
}

TEST_F(ControlServerTest, SocketFromTheServiceManager) {
  const struct Case {
    const char* name;
    Passed passed;
  } cases[] = {
      {"a listening socket", Passed::kListening}, {"no variables", Passed::kNothing},
      {"meant for another process", Passed::kOtherProcess}, {"a pipe", Passed::kPipe},
      {"a socket that does not listen", Passed::kNotListening}, {"a datagram socket", Passed::kDatagram},
      {"no descriptors", Passed::kBadCount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string("sm-") + std::to_string(static_cast<int>(c.passed)));
    const pid_t child = ::fork();
    if (child == 0) ::_exit(TakeOver(c.passed, path));
    EXPECT_EQ(ExitCode(child), 0);
  }
}

TEST(ControlPeers, WhoMayControl) {
  const struct Case {
    const char* name;
    PeerCredentials peer;
    bool allowed;
  } cases[] = {
      {"root", {1, 0, 0, {}}, true},
      {"root in no group of ours", {1, 0, 5, {6, 7}}, true},
      {"primary group", {1, 1000, kGroup, {}}, true},
      {"supplementary group", {1, 1000, 1000, {27, kGroup, 100}}, true},
      {"no group of ours", {1, 1000, 1000, {27, 100}}, false},
      {"no groups at all", {1, 1000, 1000, {}}, false},
      {"uid equal to the group id is no membership", {1, kGroup, 1000, {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PeerMayControl(c.peer, kGroup), c.allowed);
  }
}

TEST(ControlPeers, GroupByName) {
  EXPECT_EQ(GroupByName("root"), std::optional<gid_t>(0));
  EXPECT_EQ(GroupByName("no-such-group-here"), std::nullopt);
  EXPECT_EQ(GroupByName(""), std::nullopt);
}

}  // namespace
}  // namespace mv::platform
