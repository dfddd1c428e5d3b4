// The Windows platform layer for real, under wine: processes and pipes, the
// named exit event, the process list, the registry value, detached starts
// and the system's text and locale facilities.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/dialer.h"
#include "platform/icmp.h"
#include "platform/ipsec_policy.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/spawn.h"
#include "platform/staged_file.h"
#include "platform/system_info.h"
#include "platform/text_codec.h"
#include "platform/win32/named_event.h"
#include "test_support.h"

namespace mv::platform {
namespace {

using namespace std::chrono_literals;

// A code of -1 marks a child that never started: RunChild returns a default Outcome then.
struct Outcome {
  int code = -1;
  std::string out;
};

// Reads a pipe to its end.
std::string ReadAll(PipeReader& reader) {
  // Reads one byte per call and stops at the first status other than kOk, keeping any byte that
  // last call returned.
  std::string out;
  char buf[512];
  for (;;) {
    std::size_t got = 0;
    const PipeStatus s = reader.Read(buf, 1, got);
    out.append(buf, got);
    if (s != PipeStatus::kOk) return out;
  }
}

// argv[0] is always "mv_win_child", so the first test argument becomes the child's mode.
std::unique_ptr<Process> Start(std::vector<std::string> args, PipePair* out, PipePair* in = nullptr,
                               const std::string& dir = "", std::string program = MV_CHILD_BIN) {
  LaunchOptions launch;
  launch.program = std::move(program);
  launch.argv = {"mv_win_child"};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.workingDir = dir;
  if (out) launch.stdoutFd = out->write.Get();
  if (in) launch.stdinFd = in->read.Get();
  int error = 0;
  auto p = MakeSystemLauncher()->Start(launch, error);
  EXPECT_TRUE(p) << "start failed: " << error;
  // The parent's copies of the handed-over ends are closed right after the start; with the write
  // end still open here, the reader would never see the pipe end when the child exits.
  if (out) out->write.Close();
  if (in) in->read.Close();
  return p;
}

// The output is read to its end before Wait, so a child cannot block on a full pipe while the
// parent waits for it.
Outcome RunChild(std::vector<std::string> args, const std::string& dir = "") {
  PipePair out;
  EXPECT_TRUE(CreatePipe(out));
  auto p = Start(std::move(args), &out, nullptr, dir);
  if (!p) return {};
  PipeReader reader(std::move(out.read));
  Outcome o;
  o.out = ReadAll(reader);
  o.code = p->Wait();
  return o;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(WinProcess, ArgumentsArriveAsTheyWere) {
  // The words cover embedded quotes, backslashes before a quote or at the end, an empty word, a
  // tab and a UNC path, which all need quoting on the command line.
  const std::vector<std::string> words = {"plain",     "two words", "quote\"inside", "trailing\\",
                                          "a\\\\\"b",  "",          "tab\there",     "\\\\server\\share"};
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), words.begin(), words.end());
  const Outcome o = RunChild(args);
  EXPECT_EQ(o.code, 0);
  std::string expected;
  // The child's printf runs in text mode, so each "\n" arrives as CR LF.
  for (const auto& w : words) expected += w + "\r\n";
  EXPECT_EQ(o.out, expected);
}

TEST(WinProcess, ChildRunsInItsOwnFolderAndOursStays) {
  test::TempDir dir;
  // Made relative to the current folder, which TempDir has set to dir.
  std::filesystem::create_directory("sub folder");
  const std::string before = mv::fs::CurrentDirectory();
  const Outcome o = RunChild({"cwd"}, (dir.path() / "sub folder").string());
  EXPECT_EQ(o.code, 0);
  // Compared in lower case, because the child may spell the folder in a different case.
  EXPECT_EQ(Lower(o.out), Lower((dir.path() / "sub folder").string() + "\r\n"));
  EXPECT_EQ(mv::fs::CurrentDirectory(), before);
}

TEST(WinProcess, ExitCodesAndStartFailures) {
  EXPECT_EQ(RunChild({"exit", "7"}).code, 7);
  EXPECT_EQ(RunChild({"exit", "0"}).code, 0);
  LaunchOptions launch;
  launch.program = "Z:/no/such/program.exe";
  launch.argv = {"program"};
  int error = 0;
  EXPECT_EQ(MakeSystemLauncher()->Start(launch, error), nullptr);
  // Either code is accepted for a program that does not exist.
  EXPECT_TRUE(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) << error;
  // A program named without ".exe", as the program's own names are.
  std::string bare = MV_CHILD_BIN;
  // Drops the four characters of ".exe", so the launcher itself must find the program without the
  // extension.
  bare.resize(bare.size() - 4);
  PipePair out;
  ASSERT_TRUE(CreatePipe(out));
  auto p = Start({"exit", "5"}, &out, nullptr, "", bare);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(), 5);
}

TEST(WinPipe, PeekShowsBytesWithoutTakingThemAndTheEndComesAfterThem) {
  PipePair out, in;
  ASSERT_TRUE(CreatePipe(out));
  ASSERT_TRUE(CreatePipe(in));
  auto p = Start({"cat"}, &out, &in);
  ASSERT_TRUE(p);
  PipeReader reader(std::move(out.read));
  char buf[16];
  // Preset to 99 so a Peek that left got untouched would not look like an empty pipe.
  std::size_t got = 99;
  EXPECT_EQ(reader.Peek(buf, sizeof buf, got), PipeStatus::kOk);
  EXPECT_EQ(got, 0u);  // nothing yet, and no waiting for it
  EXPECT_FALSE(reader.WaitReadable(50ms));

  ASSERT_TRUE(WriteAll(in.write.Get(), "hello"));
  ASSERT_TRUE(reader.WaitReadable(10s));
  std::string seen;
  // cat may pass the bytes on in pieces, so Peek is retried every 10 ms, up to 200 times, until
  // all five are there.
  for (int i = 0; i < 200 && seen.size() < 5; ++i) {
    ASSERT_EQ(reader.Peek(buf, sizeof buf, got), PipeStatus::kOk);
    seen.assign(buf, got);
    if (seen.size() < 5) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen, "hello");
  // A Peek of 3 returns only "hel" and takes nothing; the Read after it still gets all five bytes.
  ASSERT_EQ(reader.Peek(buf, 3, got), PipeStatus::kOk);
  EXPECT_EQ(std::string(buf, got), "hel");  // still there
  ASSERT_EQ(reader.Read(buf, 5, got), PipeStatus::kOk);
  EXPECT_EQ(std::string(buf, got), "hello");

  // The writer goes: its last bytes still arrive, then the end.
  ASSERT_TRUE(WriteAll(in.write.Get(), "bye"));
  // Closing our write end gives cat the end of its input; it exits, and its output ends after
  // "bye".
  in.write.Close();
  EXPECT_EQ(ReadAll(reader), "bye");
  // Once the writer is gone and the bytes are read, Peek reports kBrokenPipe instead of 0 bytes.
  EXPECT_EQ(reader.Peek(buf, sizeof buf, got), PipeStatus::kBrokenPipe);
  EXPECT_TRUE(reader.WriterGone());
  EXPECT_EQ(p->Wait(), 0);
}

TEST(WinPipe, WritingToAGoneReaderFails) {
  PipePair pipe;
  ASSERT_TRUE(CreatePipe(pipe));
  // With the read end closed first, the write has no reader and fails.
  pipe.read.Close();
  EXPECT_FALSE(WriteAll(pipe.write.Get(), "x"));
}

TEST(WinProcess, StandardErrorAndOutputGoWhereTheyAreSent) {
  PipePair out;
  ASSERT_TRUE(CreatePipe(out));
  LaunchOptions launch;
  launch.program = MV_CHILD_BIN;
  launch.argv = {"child", "outerr"};
  launch.stdoutFd = out.write.Get();
  launch.stderrFd = out.write.Get();  // one handle for both, as the tunnel does
  int error = 0;
  auto p = MakeSystemLauncher()->Start(launch, error);
  ASSERT_TRUE(p);
  out.write.Close();
  PipeReader reader(std::move(out.read));
  const std::string all = ReadAll(reader);
  EXPECT_NE(all.find("out"), std::string::npos);
  EXPECT_NE(all.find("err"), std::string::npos);
  EXPECT_EQ(p->Wait(), 0);
}

TEST(WinProcess, TerminateEndsARunningChildOnce) {
  auto p = Start({"sleep", "30000"}, nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->TryExitCode(), std::nullopt);
  EXPECT_TRUE(p->Terminate());
  // A terminated child has exit code 1; a second Terminate returns false because it has already
  // ended.
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_EQ(p->TryExitCode(), 1);
  EXPECT_FALSE(p->Terminate());
}

TEST(NamedEvent, SignallingStopsTheProgramThatWatchesIt) {
  // The process id in the name keeps concurrent runs from sharing one event.
  const std::string name = "marevo_exit_event_test_" + std::to_string(::GetCurrentProcessId());
  EXPECT_FALSE(win32::SignalNamedEvent(name));  // nobody made it yet
  PipePair out;
  ASSERT_TRUE(CreatePipe(out));
  auto p = Start({"service", name}, &out);
  ASSERT_TRUE(p);
  PipeReader reader(std::move(out.read));
  char buf[8];
  std::size_t got = 0;
  // Waiting for "ready" makes sure the child has created the event before it is signalled.
  ASSERT_EQ(reader.Read(buf, 5, got), PipeStatus::kOk);
  ASSERT_EQ(std::string(buf, got), "ready");
  EXPECT_EQ(p->TryExitCode(), std::nullopt);
  EXPECT_TRUE(win32::SignalNamedEvent(name));
  EXPECT_EQ(p->Wait(), 0);  // it saw the event, not its own time limit
  // The child held the only handle, so the event ended with it.
  EXPECT_FALSE(win32::SignalNamedEvent(name));  // gone with its owner
}

TEST(ProcessList, FindsARunningProgramByNameAndByPath) {
  test::TempDir dir;
  // A name with our process id, so no other running program matches; 0 means none found.
  const std::string name = "mvlisted" + std::to_string(::GetCurrentProcessId()) + ".exe";
  std::filesystem::copy_file(MV_CHILD_BIN, dir.path() / name);
  const std::string path = (dir.path() / name).string();
  EXPECT_EQ(proc::FindProcessByName(name), 0);
  auto p = Start({"sleep", "30000"}, nullptr, nullptr, "", path);
  ASSERT_TRUE(p);
  EXPECT_EQ(proc::FindProcessByName(name), p->Pid());
  EXPECT_EQ(proc::FindProcessByPath(path), p->Pid());
  std::string other = path;  // the other separator and case name the same file
  // Forward slashes and upper case still name the same file.
  for (auto& c : other) c = c == '\\' ? '/' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(proc::FindProcessByPath(other), p->Pid());
  EXPECT_EQ(proc::FindProcessByPath(path + ".other"), 0);
  EXPECT_TRUE(p->Terminate());
  p->Wait();
  // Once the child has ended, the name no longer matches.
  EXPECT_EQ(proc::FindProcessByName(name), 0);
}

TEST(Spawn, DetachedProgramRunsInItsFolder) {
  test::TempDir dir;
  std::filesystem::create_directory("run");
  std::filesystem::copy_file(MV_CHILD_BIN, "run/marevo.exe");
  {
    std::ofstream mark("run/marevo.exe", std::ios::binary | std::ios::app);
    // With no arguments the child writes the text after the last "MARK:" in its own file, so "7.7"
    // proves that this copy ran.
    mark << "MARK:7.7";
  }
  pid_t pid = 0;
  ASSERT_EQ(proc::StartDetached("marevo.exe", {}, (dir.path() / "run").string(), &pid), 0);
  EXPECT_NE(pid, 0);
  // Polled for up to 5 s, because a detached start does not wait; the child renames a finished
  // file into place, so its existence means its content is whole.
  for (int i = 0; i < 500 && !std::filesystem::exists("run/started.txt"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(test::ReadBytes("run/started.txt"), "7.7");
  // The child wrote into run, its own folder, not into ours.
  EXPECT_FALSE(std::filesystem::exists("started.txt"));
  // ENOENT both for a missing program and for a missing working folder; 0 means started.
  EXPECT_EQ(proc::StartDetached("missing.exe", {}, (dir.path() / "run").string()), ENOENT);
  EXPECT_EQ(proc::StartDetached("marevo.exe", {}, (dir.path() / "no folder").string()), ENOENT);
}

// The remote-access service's policy value itself (in the test prefix's
// registry); the value is removed again afterwards.
class IpsecPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path selects the registry, as AFileElsewhereLeavesTheRegistryAlone shows through
    // PolicyFilePath.
    policy::SetPolicyFilePath("");
    Remove();
  }
  void TearDown() override { Remove(); }
  // Each test starts and ends with no ProhibitIpSec value in the prefix's registry.
  static void Remove() { ::RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, kKey, "ProhibitIpSec"); }
  static constexpr const char* kKey = "SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters";
};

TEST_F(IpsecPolicy, ReadsAndWritesTheDwordValue) {
  // With no value at all, nothing is read and IPsec counts as not in use.
  EXPECT_EQ(policy::ReadProhibitIpSec(), std::nullopt);
  EXPECT_FALSE(policy::IpsecInUse());
  struct Case {
    std::uint32_t value;
    bool inUse;
  } cases[] = {{0, true}, {1, false}, {0x100, true}, {0xFFFFFFFF, false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(policy::WriteProhibitIpSec(c.value));
    EXPECT_EQ(policy::ReadProhibitIpSec(), c.value);
    EXPECT_EQ(policy::IpsecInUse(), c.inUse) << c.value;
  }
  // Stored as REG_DWORD; a value of another type counts as missing.
  HKEY key = nullptr;
  ASSERT_EQ(::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  DWORD type = 0;
  EXPECT_EQ(::RegQueryValueExA(key, "ProhibitIpSec", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  ::RegSetValueExA(key, "ProhibitIpSec", 0, REG_SZ, reinterpret_cast<const BYTE*>("0"), 2);
  ::RegCloseKey(key);
  EXPECT_EQ(policy::ReadProhibitIpSec(), std::nullopt);
  EXPECT_FALSE(policy::IpsecInUse());
}

TEST_F(IpsecPolicy, AFileElsewhereLeavesTheRegistryAlone) {
  test::TempDir dir;
  policy::SetPolicyFilePath((dir.path() / "etc" / "policy.ini").string());
  // With a file path set, the value goes into that file as an INI line and not into the registry.
  ASSERT_TRUE(policy::WriteProhibitIpSec(1));
  EXPECT_EQ(policy::ReadProhibitIpSec(), 1u);
  EXPECT_NE(test::ReadBytes("etc/policy.ini").find("ProhibitIpSec=1"), std::string::npos);
  policy::SetPolicyFilePath("");
  EXPECT_EQ(policy::ReadProhibitIpSec(), std::nullopt);
  // Back on the registry, PolicyFilePath names the registry key instead of a file.
  EXPECT_EQ(policy::PolicyFilePath(), kKey);
}

TEST(TextCodec, TheAnsiCodePageOfTheSystem) {
  // "UTF-8" when the ANSI code page is 65001, otherwise "CP" followed by its number.
  EXPECT_EQ(codec::LocaleCharset(), ::GetACP() == CP_UTF8 ? "UTF-8" : "CP" + std::to_string(::GetACP()));
  // What the code page cannot hold becomes "?", and the round trip keeps the rest.
  const std::string text = "abc é 中";
  const std::string ansi = codec::Utf8ToLocale(text);
  // The exact bytes are checked only under code page 1252, where é exists and 中 becomes "?".
  if (::GetACP() == 1252) {
    EXPECT_EQ(ansi, "abc \xE9 ?");
    EXPECT_EQ(codec::LocaleToUtf8(ansi), "abc é ?");
  }
  EXPECT_EQ(codec::Convert("中文", "UTF-8", "CP936"), std::string("\xD6\xD0\xCE\xC4"));
  EXPECT_EQ(codec::Convert("\xA4\xA4", "BIG5", "UTF-8"), std::string("中"));
  // An unknown charset name gives nullopt, not an empty string.
  EXPECT_EQ(codec::Convert("x", "UTF-8", "NO-SUCH-CHARSET"), std::nullopt);
}

TEST(SystemInfo, TheSystemsOwnAnswers) {
  EXPECT_EQ(sys::SystemLocaleId(), static_cast<unsigned>(LANGIDFROMLCID(::GetSystemDefaultLCID())));
  EXPECT_EQ(sys::ProcessId(), static_cast<int>(::GetCurrentProcessId()));
  BOOL wow = FALSE;
  ::IsWow64Process(::GetCurrentProcess(), &wow);
  EXPECT_EQ(sys::IsWow64(), wow != FALSE);
  // A 64-bit process never runs under WOW64.
  if constexpr (sizeof(void*) == 8) {
    EXPECT_FALSE(sys::IsWow64());
  }
}

}  // namespace
}  // namespace mv::platform

namespace mv::platform {
namespace {

// Loopback only: the one address a test may ping.
TEST(IcmpProber, EchoesFromLoopbackAndChainsWithoutTries) {
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  const std::vector<std::uint32_t> targets = {loopback, loopback};
  EchoOptions options;
  // Three tries per target: each chain must come back with three answered round trips.
  options.tries = 3;
  std::vector<EchoChain> chains(targets.size());
  std::vector<std::size_t> order;
  auto prober = MakeIcmpProber();
  ASSERT_EQ(prober->Run(targets, options,
                        [&](std::size_t i, const EchoChain& c) {
                          order.push_back(i);
                          chains[i] = c;
                        }),
            0);
  ASSERT_EQ(order.size(), 2u);
  for (const auto& c : chains) {
    EXPECT_EQ(c.address, loopback);
    ASSERT_EQ(c.roundTripsUs.size(), 3u);
    for (const auto& rt : c.roundTripsUs) EXPECT_TRUE(rt.has_value());
  }
  // With no tries the callback still runs once per target, in order 0 then 1, with no round trips.
  options.tries = 0;
  order.clear();
  ASSERT_EQ(prober->Run(targets, options, [&](std::size_t i, const EchoChain& c) {
    order.push_back(i);
    EXPECT_TRUE(c.roundTripsUs.empty());
  }), 0);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace mv::platform

namespace mv::platform {
namespace {

// Wine's remote-access service dials nothing; what can be checked is that a
// dial of an entry the phonebook lacks fails with a number, at once, and
// that the system's texts come back within their limit.
TEST(RasDialer, AnEntryThatIsNotThereFailsWithANumber) {
  test::TempDir dir;
  // The phonebook has only the section "other", so the entry marevo_pptp is missing.
  test::WriteBytes("config/marevo.dll", "[other]\r\nPhoneNumber=127.0.0.1\r\n");
  auto dialer = CreateSystemDialer();
  DialConnection connection = 0;
  const int rc = dialer->Dial({"config/marevo.dll", "marevo_pptp", "127.0.0.1", "u", "p"},
                              [](int, int) {}, connection);
  EXPECT_NE(rc, 0);
  // A connection handle that was handed out despite the failure is hung up again.
  if (connection) {
    EXPECT_EQ(dialer->HangUp(connection), 0);
  }
  // At most three UTF-8 bytes for each of 256 characters.
  EXPECT_LE(dialer->ErrorText(691).size(), 256u * 3);
  // Connection 0 has no local address.
  EXPECT_EQ(dialer->LocalAddress(0), std::nullopt);
}

}  // namespace
}  // namespace mv::platform
