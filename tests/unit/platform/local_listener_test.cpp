// The local listener with real sockets: lines from several peers, limits,
// a socket file left behind, and paths longer than a socket address holds.
#include "platform/local_listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/line_reader.h"
#include "platform/local_socket.h"

namespace mv::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One LineReader case: the chunks fed in turn, the lines expected out of them, and whether the
// reader still accepts the peer at the end.
struct Case {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;  // what arrives
  bool kept;                       // the peer may go on
};

TEST(LineReader, SplitsAndLimits) {
  const std::string max(12, 'x');
  // The limit is 12 bytes. Twelve x's followed by CR LF still pass, so the CR does not count
  // towards the limit; thirteen fail. A run of 14 bytes with no line end fails before any break
  // arrives, and after an overrun even a later well-formed line is dropped.
  const Case cases[] = {
      {"one line", {"raise\n"}, {"raise"}, true},
      {"split over reads", {"lang", "uage 1\nra", "ise\n"}, {"language 1", "raise"}, true},
      {"CR LF and empty lines", {"a\r\n\nb\n"}, {"a", "", "b"}, true},
      {"exactly the limit", {max + "\r\n" + max + "\n"}, {max, max}, true},
      {"one past the limit", {max + "x\n"}, {}, false},
      {"limit passed before the line end", {"ok\n", max, "xy"}, {"ok"}, false},
      {"nothing after an overrun", {max + "xy", "raise\n"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineReader reader(12);
    std::vector<std::string> lines;
    bool kept = true;
    // Feed is placed before && so it runs on every chunk, even after an earlier chunk failed; that
    // is how the last case checks that nothing is emitted after an overrun.
    for (const auto& chunk : c.chunks) kept = reader.Feed(chunk, lines) && kept;
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(LineReader, LastLineWithoutLineEnd) {
  LineReader reader(8);
  std::vector<std::string> lines;
  // lang has no line end yet, so only raise comes out of Feed; Finish then emits the held lang.
  ASSERT_TRUE(reader.Feed("raise\nlang", lines));
  reader.Finish(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"raise", "lang"}));
}

// Collects what the listener hands over, from its thread.
class Inbox {
 public:
  // Runs on the listener's thread, so appending takes the lock and notifies after each line for
  // Await.
  LocalListener::LineHandler Handler() {
    return [this](std::string line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
      changed_.notify_all();
    };
  }
  // Waits until `n` lines have arrived (or 5 s passed) and returns them.
  std::vector<std::string> Await(std::size_t n) {
    std::unique_lock lock(mutex_);
    // wait_for gives up after 5 s, and the lines so far are returned either way, so a shortfall
    // shows up as a failed comparison rather than a hang.
    changed_.wait_for(lock, 5s, [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class LocalListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's and creates the folder; a base under /tmp keeps socket paths here
    // far shorter than the 108 bytes a socket address holds.
    char pattern[] = "/tmp/mvlisten-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name = "sock") const { return dir_ + "/" + name; }

  // A connected peer that has sent `bytes` and stays open.
  static std::unique_ptr<LocalSocket> Peer(const std::string& path, std::string_view bytes = {}) {
    // EXPECT rather than ASSERT, since this is a helper that returns a value; callers that use the
    // socket check it for null themselves.
    auto s = LocalSocket::Connect(path);
    EXPECT_NE(s, nullptr);
    if (s && !bytes.empty()) {
      EXPECT_TRUE(s->Send(bytes));
    }
    return s;
  }

  std::string dir_;
  Inbox inbox_;
};

TEST_F(LocalListenerTest, LinesOfEachPeerArriveInOrder) {
  int error = 0;
  auto listener = LocalListener::Listen(Path(), inbox_.Handler(), &error);
  ASSERT_NE(listener, nullptr) << error;
  // Peer a leaves lang without a line end, so only raise arrives at first.
  auto a = Peer(Path(), "raise\nlang");
  ASSERT_EQ(inbox_.Await(1), std::vector<std::string>{"raise"});
  auto b = Peer(Path(), "language 2\n");
  ASSERT_EQ(inbox_.Await(2).back(), "language 2");
  // A peer that ends mid-line still has its last line heard.
  ASSERT_TRUE(a->Send("uage 1"));
  // Closing a mid-line makes the listener pass on its unfinished language 1 as the third line.
  a.reset();
  EXPECT_EQ(inbox_.Await(3), (std::vector<std::string>{"raise", "language 2", "language 1"}));
  // Only the owner may connect.
  struct stat st{};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // No permission bits for group or others may be set on the socket file.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(LocalListenerTest, OversizedLineDropsOnlyItsPeer) {
  auto listener = LocalListener::Listen(Path(), inbox_.Handler(), {16, 4});
  ASSERT_NE(listener, nullptr);
  auto quiet = Peer(Path());
  auto flood = Peer(Path());
  (void)flood->Send(std::string(100000, 'a') + "\nraise\n");
  // The flooding peer is cut off, and nothing it sent is heard.
  std::string rest;
  auto status = LocalSocket::Status::kTimeout;
  // Polls for up to 50 times 100 ms, until the listener closing this peer shows as kClosed.
  for (int i = 0; i < 50 && status == LocalSocket::Status::kTimeout; ++i) status = flood->Receive(rest, 100ms);
  EXPECT_EQ(status, LocalSocket::Status::kClosed);
  ASSERT_TRUE(quiet->Send("raise\n"));
  EXPECT_EQ(inbox_.Await(1), std::vector<std::string>{"raise"});
  // After a pause the inbox must still hold only quiet's line, nothing from the flooding peer.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inbox_.Await(1).size(), 1u);
}

TEST_F(LocalListenerTest, SilentPeersDoNotLockOthersOut) {
  auto listener = LocalListener::Listen(Path(), inbox_.Handler(), {256, 3});
  ASSERT_NE(listener, nullptr);
  std::vector<std::unique_ptr<LocalSocket>> silent;
  // Ten peers connect and send nothing, and all stay open while the late peer sends.
  for (int i = 0; i < 10; ++i) silent.push_back(Peer(Path()));
  auto late = Peer(Path(), "raise\n");
  EXPECT_EQ(inbox_.Await(1), std::vector<std::string>{"raise"});
}

TEST_F(LocalListenerTest, SocketLeftBehindIsTakenOverOtherFilesAreNot) {
  // A socket file whose listener died without removing it.
  {
    // Binding without listen or unlink leaves a socket file nobody accepts on, so the Connect
    // below fails.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", Path().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // Confirms the leftover socket is dead before Listen takes it over.
  ASSERT_EQ(LocalSocket::Connect(Path()), nullptr);
  {
    auto listener = LocalListener::Listen(Path(), inbox_.Handler());
    ASSERT_NE(listener, nullptr);
    auto peer = Peer(Path(), "raise\n");
    EXPECT_EQ(inbox_.Await(1).size(), 1u);
  }
  // Gone with its listener.
  EXPECT_FALSE(fs::exists(Path()));

  // A regular file at the path must make Listen fail with EADDRINUSE and keep its content.
  std::ofstream(Path("file")) << "keep";
  int error = 0;
  EXPECT_EQ(LocalListener::Listen(Path("file"), inbox_.Handler(), &error), nullptr);
  EXPECT_EQ(error, EADDRINUSE);
  std::ifstream in(Path("file"));
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

TEST_F(LocalListenerTest, PathLongerThanASocketAddress) {
  // A deep runtime folder: the whole path is well past 108 bytes.
  std::string folder = dir_;
  while (folder.size() < 150) folder += "/a-rather-long-folder-name";
  fs::create_directories(folder);
  const std::string path = folder + "/0x9bf663eb, 0x6a98, 0x4aee, 0xae, 0xaf, 0xa1, 0x2d, 0x69, 0x87, 0x93, 0xe7";
  int error = 0;
  auto listener = LocalListener::Listen(path, inbox_.Handler(), &error);
  ASSERT_NE(listener, nullptr) << error;
  EXPECT_TRUE(fs::is_socket(path));
  auto peer = Peer(path, "raise\n");
  EXPECT_EQ(inbox_.Await(1), std::vector<std::string>{"raise"});
  listener.reset();
  EXPECT_FALSE(fs::exists(path));

  // A name that alone does not fit cannot be reached at all.
  EXPECT_EQ(LocalListener::Listen(dir_ + "/" + std::string(120, 'n'), inbox_.Handler(), &error), nullptr);
  // The failure is reported through the error out-parameter as ENAMETOOLONG.
  EXPECT_EQ(error, ENAMETOOLONG);
}

TEST_F(LocalListenerTest, NoLineAfterTheListenerIsGone) {
  std::atomic<bool> gone{false};
  std::atomic<bool> lateCall{false};
  // lateCall becomes true only if the handler runs after gone was set, that is, after the
  // listener's destructor returned.
  auto listener = LocalListener::Listen(Path(), [&](std::string) { lateCall = lateCall || gone.load(); });
  ASSERT_NE(listener, nullptr);
  auto chatter = Peer(Path());
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    // Sends as fast as possible until stop is set or a send fails, so lines are still arriving
    // while the listener is destroyed.
    while (!stop && chatter->Send("raise\n")) {
    }
  });
  std::this_thread::sleep_for(20ms);
  listener.reset();
  // gone is set only after reset returns; any handler call from then on counts as late.
  gone = true;
  std::this_thread::sleep_for(50ms);
  stop = true;
  sender.join();
  EXPECT_FALSE(lateCall);
}

}  // namespace
}  // namespace mv::platform
