// The process and pipe layer: children in their own folder, exit codes,
// termination, descriptors, and the pipe reader that can peek.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/child_environment.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "test_support.h"

namespace mv::platform {
namespace {

using namespace std::chrono_literals;

std::string ReadAll(PipeReader& reader) {
  std::string out;
  char buf[256];
  for (;;) {
    std::size_t got = 0;
    const auto s = reader.Read(buf, 1, got);
    if (got) out.append(buf, got);
    if (s != PipeStatus::kOk) return out;
  }
}

struct ShellRun {
  int exitCode = -1;
  std::string output;
};

// Runs /bin/sh -c `script` in `dir` and collects standard output and error;
// `bound`: a child that ends with the thread that started it.
ShellRun RunShell(const std::string& script, const std::string& dir = "", bool bound = false) {
  PipePair out;
  EXPECT_TRUE(CreatePipe(out));
  LaunchOptions launch;
  launch.program = "/bin/sh";
  launch.argv = {"sh", "-c", script};
  launch.workingDir = dir;
  launch.stdoutFd = out.write.Get();
  launch.stderrFd = out.write.Get();
  launch.dieWithParent = bound;
  int error = 0;
  auto process = MakeSystemLauncher()->Start(launch, error);
  EXPECT_NE(process, nullptr) << error;
  out.write.Close();
  PipeReader reader(std::move(out.read));
  ShellRun run;
  run.output = ReadAll(reader);
  run.exitCode = process ? process->Wait() : -1;
  return run;
}

// A child that runs half a minute unless it is ended.
std::unique_ptr<Process> StartSleeper(bool bound = false) {
  LaunchOptions launch;
  launch.program = "/bin/sleep";
  launch.argv = {"sleep", "30"};
  launch.dieWithParent = bound;
  int error = 0;
  return MakeSystemLauncher()->Start(launch, error);
}

// Both ways of starting: a plain child, and one bound to its starter.
TEST(Process, ChildRunsInItsFolderWhileTheParentStays) {
  for (const bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bound" : "plain");
    test::TempDir dir;
    std::filesystem::create_directory("sub");
    const auto before = std::filesystem::current_path();
    const ShellRun run = RunShell("pwd; echo made > here.txt", (dir.path() / "sub").string(), bound);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, (std::filesystem::canonical(dir.path()) / "sub").string() + "\n");
    EXPECT_EQ(std::filesystem::current_path(), before);
    EXPECT_TRUE(std::filesystem::exists("sub/here.txt"));
  }
}

TEST(Process, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}};
  for (const bool bound : {false, true})
    for (const auto& c : cases) EXPECT_EQ(RunShell(c.script, "", bound).exitCode, c.code) << c.script << bound;
}

TEST(Process, OnlyTheStandardHandlesAreInherited) {
  // A descriptor left open without close-on-exec must not reach the child.
  const int leaked = ::fcntl(1, F_DUPFD, 100);
  ASSERT_GE(leaked, 100);
  for (const bool bound : {false, true}) {
    const ShellRun run = RunShell("ls /proc/self/fd", "", bound);
    EXPECT_EQ(run.output.find(std::to_string(leaked) + "\n"), std::string::npos) << run.output << bound;
  }
  ::close(leaked);
}

std::atomic<int> usr1Seen{0};

// A bound child starts with no signal blocked, caught or ignored, whatever
// its starter does with them; and the starter's own handlers and mask stay.
TEST(Process, ABoundChildStartsCleanAndLeavesItsStarterAsItWas) {
  struct sigaction counting {}, oldUsr1{}, ignoring{}, oldHup{};
  counting.sa_handler = [](int) { ++usr1Seen; };
  ignoring.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &counting, &oldUsr1), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &ignoring, &oldHup), 0);
  sigset_t usr2, oldMask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &oldMask), 0);

  const ShellRun run = RunShell("grep -E '^Sig(Blk|Ign|Cgt):' /proc/self/status", "", true);
  EXPECT_EQ(run.output.find("SigBlk:\t0000000000000000"), 0u) << run.output;
  EXPECT_NE(run.output.find("SigIgn:\t0000000000000000"), std::string::npos) << run.output;

  sigset_t now;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
  EXPECT_TRUE(sigismember(&now, SIGUSR2));
  EXPECT_FALSE(sigismember(&now, SIGUSR1));
  usr1Seen = 0;
  ::raise(SIGUSR1);
  EXPECT_EQ(usr1Seen.load(), 1);
  struct sigaction hup {};
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &hup), 0);
  EXPECT_EQ(hup.sa_handler, SIG_IGN);

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGUSR1, &oldUsr1, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
}

// The thread that started a bound child ends: the child is asked to end.
TEST(Process, ABoundChildEndsWithTheThreadThatStartedIt) {
  std::unique_ptr<Process> child;
  std::thread starter([&] { child = StartSleeper(true); });
  starter.join();
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->WaitFor(10s), 128 + SIGTERM);
}

TEST(ChildEnvironment, DropsOnlyTheNamedVariables) {
  const char* env[] = {"PATH=/bin",
                       "QTWEBENGINE_DISABLE_SANDBOX=1",
                       "QTWEBENGINE_DISABLE_SANDBOX_NOT=1",  // another name that starts the same
                       "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu",
                       "NOVALUE",
                       nullptr};
  EXPECT_EQ(WithoutVariables(env, {"QTWEBENGINE_DISABLE_SANDBOX"}),
            (std::vector<std::string>{"PATH=/bin", "QTWEBENGINE_DISABLE_SANDBOX_NOT=1",
                                      "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu", "NOVALUE"}));
  EXPECT_TRUE(WithoutVariables(nullptr, {"X"}).empty());
}

// The switch that turns the browser engine's sandbox off is for our own
// web views: a browser (or anything else) we start keeps its sandbox, by
// either way of starting a program.
TEST(ChildEnvironment, ChildrenDoNotGetTheWebViewsSandboxSwitch) {
  test::TempDir dir;
  const char* before = std::getenv("QTWEBENGINE_DISABLE_SANDBOX");
  const std::string saved = before ? before : "";
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  ::setenv("MV_KEPT_FOR_CHILDREN", "kept", 1);
  const ShellRun run = RunShell("echo \"${QTWEBENGINE_DISABLE_SANDBOX-none} $MV_KEPT_FOR_CHILDREN\"");
  test::WriteBytes("report.sh",
                   "#!/bin/sh\necho \"${QTWEBENGINE_DISABLE_SANDBOX-none} $MV_KEPT_FOR_CHILDREN\" > r.tmp\n"
                   "mv r.tmp report.txt\n");
  std::filesystem::permissions("report.sh", std::filesystem::perms(0755));
  const int started = proc::StartDetached((dir.path() / "report.sh").string(), {}, dir.path().string());
  if (before) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", saved.c_str(), 1);
  else ::unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
  ::unsetenv("MV_KEPT_FOR_CHILDREN");
  EXPECT_EQ(run.output, "none kept\n");
  ASSERT_EQ(started, 0);
  for (int i = 0; i < 1000 && !std::filesystem::exists("report.txt"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(test::ReadBytes("report.txt"), "none kept\n");
}

TEST(Process, MissingProgramIsAnError) {
  for (const bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bound" : "plain");
    LaunchOptions launch;
    launch.program = "/nonexistent/program";
    launch.argv = {"program"};
    launch.dieWithParent = bound;
    int error = 0;
    EXPECT_EQ(MakeSystemLauncher()->Start(launch, error), nullptr);
    EXPECT_EQ(error, ENOENT);

    launch.program = "/bin/true";
    launch.argv = {"true"};
    launch.workingDir = "/nonexistent/folder";
    EXPECT_EQ(MakeSystemLauncher()->Start(launch, error), nullptr);
    EXPECT_EQ(error, ENOENT);
  }
}

TEST(Process, TerminateEndsARunningChildAndNotAnEndedOne) {
  auto process = StartSleeper();
  ASSERT_NE(process, nullptr);
  EXPECT_FALSE(process->TryExitCode().has_value());
  EXPECT_TRUE(process->Terminate());
  EXPECT_EQ(process->Wait(), 128 + SIGKILL);
  EXPECT_FALSE(process->Terminate());
  EXPECT_EQ(process->TryExitCode(), 128 + SIGKILL);
}

TEST(Process, StopAsksTheChildToEnd) {
  // The child sees SIGTERM and may clean up before it goes.
  PipePair out;
  ASSERT_TRUE(CreatePipe(out));
  LaunchOptions launch;
  launch.program = "/bin/sh";
  launch.argv = {"sh", "-c", "trap 'echo bye; exit 3' TERM; echo up; while :; do sleep 0.02; done"};
  launch.stdoutFd = out.write.Get();
  int error = 0;
  auto process = MakeSystemLauncher()->Start(launch, error);
  ASSERT_NE(process, nullptr);
  out.write.Close();
  PipeReader reader(std::move(out.read));
  char buf[3];
  std::size_t got = 0;
  ASSERT_EQ(reader.Read(buf, 3, got), PipeStatus::kOk);  // "up\n": the trap is set
  EXPECT_TRUE(process->Stop());
  EXPECT_EQ(process->Wait(), 3);
  EXPECT_EQ(ReadAll(reader), "bye\n");
  EXPECT_FALSE(process->Stop()) << "already ended";
}

TEST(WaitForAny, WakesForPipeBytesAWakeUpOrTheEnd) {
  PipePair pipe;
  ASSERT_TRUE(CreatePipe(pipe));
  PipeReader reader(std::move(pipe.read));
  WakeUp wake;
  // Nothing there: the time-out ends the wait.
  WaitForAny(&reader, nullptr, &wake, 10ms);
  // Raised from another thread while waiting without limit.
  std::thread raiser([&wake] {
    std::this_thread::sleep_for(20ms);
    wake.Raise();
  });
  WaitForAny(&reader, nullptr, &wake, -1ms);
  raiser.join();
  wake.Clear();
  // Bytes on the pipe.
  std::thread writer([w = std::move(pipe.write)]() mutable {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(WriteAll(w.Get(), "x"));
  });
  WaitForAny(&reader, nullptr, &wake, -1ms);
  writer.join();
  char c = 0;
  std::size_t got = 0;
  EXPECT_EQ(reader.Peek(&c, 1, got), PipeStatus::kOk);
  EXPECT_EQ(got, 1u);
  // Bytes already taken in need no wait; the writer's end neither.
  WaitForAny(&reader, nullptr, nullptr, -1ms);
  ASSERT_EQ(reader.Read(&c, 1, got), PipeStatus::kOk);
  WaitForAny(&reader, nullptr, nullptr, -1ms);
  EXPECT_EQ(reader.Peek(&c, 1, got), PipeStatus::kBrokenPipe);
}

TEST(Process, WaitAndTerminateFromTwoThreads) {
  std::shared_ptr<Process> process = StartSleeper();
  ASSERT_NE(process, nullptr);
  int code = 0;
  std::thread waiter([&] { code = process->Wait(); });
  std::this_thread::sleep_for(20ms);
  process->Terminate();
  waiter.join();
  EXPECT_EQ(code, 128 + SIGKILL);
}

// A bounded wait: the time runs out on a running child and leaves it be; an
// end while it waits (here a kill from another thread) ends the wait with the
// code at once, and an ended child needs no time at all.
TEST(Process, WaitForEndsAtTheEndOrAtTheTimeOut) {
  std::shared_ptr<Process> process = StartSleeper();
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->WaitFor(30ms), std::nullopt);
  EXPECT_EQ(process->TryExitCode(), std::nullopt) << "a time-out leaves the child running";
  std::thread killer([process] {
    std::this_thread::sleep_for(20ms);
    process->Terminate();
  });
  EXPECT_EQ(process->WaitFor(60s), 128 + SIGKILL);
  killer.join();
  EXPECT_EQ(process->WaitFor(0ms), 128 + SIGKILL);
  EXPECT_FALSE(process->Terminate()) << "reaped by the wait";
  // One that ends by itself while waited for.
  LaunchOptions launch;
  launch.program = "/bin/sh";
  launch.argv = {"sh", "-c", "sleep 0.05; exit 3"};
  int error = 0;
  auto quitter = MakeSystemLauncher()->Start(launch, error);
  ASSERT_NE(quitter, nullptr);
  EXPECT_EQ(quitter->WaitFor(60s), 3);
}

TEST(CommandLine, SplitsAtBlanksAndKeepsQuotedBlanks) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"openvpn  --config client.ovpn", {"openvpn", "--config", "client.ovpn"}},
      {"a\tb", {"a", "b"}},
      {"x \"two words\" y", {"x", "two words", "y"}},
      {"\"\"", {""}},
      {"/STATIC_FILE_NAME addroute.tem  /DONT_REQUIRE_URL/IPHLPAPI_ACCESS_DENIED_OK",
       {"/STATIC_FILE_NAME", "addroute.tem", "/DONT_REQUIRE_URL/IPHLPAPI_ACCESS_DENIED_OK"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
}

TEST(PipeReader, PeekDoesNotTakeAndReadTakesExactly) {
  PipePair pipe;
  ASSERT_TRUE(CreatePipe(pipe));
  ASSERT_TRUE(WriteAll(pipe.write.Get(), "hello world"));
  PipeReader reader(std::move(pipe.read));
  char buf[64];
  std::size_t got = 0;
  ASSERT_EQ(reader.Peek(buf, 5, got), PipeStatus::kOk);
  EXPECT_EQ(std::string(buf, got), "hello");
  ASSERT_EQ(reader.Peek(buf, sizeof buf, got), PipeStatus::kOk);
  EXPECT_EQ(std::string(buf, got), "hello world");
  ASSERT_EQ(reader.Read(buf, 6, got), PipeStatus::kOk);
  EXPECT_EQ(std::string(buf, got), "hello ");
  ASSERT_EQ(reader.Peek(buf, sizeof buf, got), PipeStatus::kOk);
  EXPECT_EQ(std::string(buf, got), "world");
}

TEST(PipeReader, BytesLeftByAGoneWriterComeBeforeTheBrokenPipe) {
  PipePair pipe;
  ASSERT_TRUE(CreatePipe(pipe));
  ASSERT_TRUE(WriteAll(pipe.write.Get(), "tail"));
  pipe.write.Close();
  PipeReader reader(std::move(pipe.read));
  char buf[16];
  std::size_t got = 0;
  ASSERT_EQ(reader.Peek(buf, sizeof buf, got), PipeStatus::kOk);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(reader.Read(buf, 8, got), PipeStatus::kBrokenPipe);
  EXPECT_EQ(std::string(buf, got), "tail");
  EXPECT_EQ(reader.Peek(buf, sizeof buf, got), PipeStatus::kBrokenPipe);
  EXPECT_TRUE(reader.WaitReadable(0ms));
}

TEST(PipeReader, ReadWaitsForTheWriter) {
  PipePair pipe;
  ASSERT_TRUE(CreatePipe(pipe));
  PipeReader reader(std::move(pipe.read));
  EXPECT_FALSE(reader.WaitReadable(10ms));
  std::thread writer([fd = pipe.write.Get()] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(WriteAll(fd, "ab"));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(WriteAll(fd, "cd"));
  });
  char buf[4];
  std::size_t got = 0;
  EXPECT_EQ(reader.Read(buf, 4, got), PipeStatus::kOk);
  EXPECT_EQ(std::string(buf, got), "abcd");
  writer.join();
}

TEST(PipeReader, ClosedReaderFails) {
  PipePair pipe;
  ASSERT_TRUE(CreatePipe(pipe));
  PipeReader reader(std::move(pipe.read));
  reader.Close();
  char buf[4];
  std::size_t got = 0;
  EXPECT_EQ(reader.Peek(buf, 4, got), PipeStatus::kFailed);
  EXPECT_EQ(reader.Read(buf, 4, got), PipeStatus::kFailed);
}

TEST(WriteAll, AGoneReaderFailsTheWriteWithoutKillingUs) {
  PipePair pipe;
  ASSERT_TRUE(CreatePipe(pipe));
  pipe.read.Close();
  EXPECT_FALSE(WriteAll(pipe.write.Get(), "nobody listens"));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

}  // namespace
}  // namespace mv::platform
