// The Linux dialer end to end, with stand-in programs in place of pppd and
// xl2tpd where the real ones would need kernel PPP, and the real system
// configuration where this machine allows it (no /dev/ppp here).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fake_vici.h"
#include "platform/ipsec_policy.h"
#include "platform/linux/ppp_progress.h"
#include "platform/linux/pppd_dialer.h"
#include "platform/ras_errors.h"
#include "test_support.h"

namespace mv::platform {
namespace {

using namespace std::chrono_literals;
using ppp::Notice;

// Collects what the notifier reports, from whichever thread it runs on.
class Recorder {
 public:
  // The lambda captures this, so the Recorder must outlive every call the dialer makes through it.
  // Each notice is stored with the calling thread's id at the same index, and notify_all wakes any
  // WaitFor.
  DialNotifier Notifier() {
    return [this](int state, int error) {
      std::lock_guard lock(mutex_);
      notices_.push_back({state, error});
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    };
  }
  // Waits until a notice matches, or the time is up.
  bool WaitFor(std::function<bool(const Notice&)> match, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& n : notices_)
        if (match(n)) return true;
      return false;
    });
  }
  // Any notice whose error is non-zero counts as the dial's end.
  bool WaitForError() {
    return WaitFor([](const Notice& n) { return n.error != 0; });
  }
  std::vector<Notice> Notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  // The result is true only when at least one notice arrived and none of them ran on the caller's
  // thread. An empty record fails, so a silent dialer cannot pass.
  bool AllOffThread(std::thread::id caller) {
    std::lock_guard lock(mutex_);
    for (auto id : threads_)
      if (id == caller) return false;
    return !threads_.empty();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Each entry pairs with the thread id at the same index in threads_.
  std::vector<Notice> notices_;
  std::vector<std::thread::id> threads_;
};

// Processes whose parent is this test program.
std::vector<int> OwnChildren() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name sits in parentheses and may itself contain spaces or ')', so the last ')'
    // is the only reliable point from which to read state and parent pid.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// A process counts as gone when its stat file cannot be read or its state is 'Z'. The state
// character sits at ')' plus 2, after one space.
bool ProcessGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

void WriteScript(const std::filesystem::path& path, const std::string& body) {
  // The prepended line writes the shell's own pid into "pid" beside the script, which is where
  // ScriptPid reads it.
  test::WriteBytes(path, "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\n" + body);
  ::chmod(path.c_str(), 0755);
}

class PppdDialerTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    policy::SetPolicyFilePath((root_ / "policy.ini").string());
    // The phonebook has two entries: the PPTP one requires maximum encryption, and the L2TP one
    // leaves it optional.
    test::WriteBytes(root_ / "marevo.dll",
                     "[marevo-pptp]\nVpnProtocol=pptp\nPhoneNumber=\nAuthentication=mschap-v2\n"
                     "DataEncryption=require-max\nDefaultGateway=1\n"
                     "[marevo-l2tp]\nVpnProtocol=l2tp\nPhoneNumber=\nAuthentication=mschap-v2\n"
                     "DataEncryption=optional\nDefaultGateway=1\n");
    test::WriteBytes(root_ / "ppp-device", "");  // opens like a present kernel device
    config_.runtimeDir = (root_ / "run").string();
    config_.pppDevice = (root_ / "ppp-device").string();
    config_.viciSocket = (root_ / "charon.vici").string();
    config_.tools.pppd = (root_ / "bin/pppd").string();
    config_.tools.pptp = "/bin/true";
    config_.tools.xl2tpd = (root_ / "bin/xl2tpd").string();
    config_.tools.ip = "/bin/false";
    config_.manageServerRoute = false;  // never touch this machine's routes
    // xl2tpd needs pppd beside it; tests that dial PPTP write their own.
    test::WriteBytes(root_ / "bin/pppd", "#!/bin/sh\nexit 0\n");
    ::chmod((root_ / "bin/pppd").c_str(), 0755);
  }
  // Clearing the path keeps later tests from reading this test's temp policy file.
  void TearDown() override { policy::SetPolicyFilePath(""); }

  DialParams Params(const char* entry) {
    // The password contains a quote so the tests can check how it is escaped in the options file.
    return DialParams{(root_ / "marevo.dll").string(), entry, "192.0.2.10", "alice", "pa\"ss"};
  }
  int ScriptPid() {
    std::ifstream in(root_ / "bin/pid");
    int pid = 0;
    in >> pid;
    return pid;
  }
  // Each entry's link files live under run/<entry>; the directory must vanish once the link ends,
  // because it held the password.
  bool LinkFilesGone(const char* entry) { return !std::filesystem::exists(root_ / "run" / entry); }

  test::TempDir dir_;
  std::filesystem::path root_;
  PppdDialerConfig config_;
};

// Together these lines lead a dial to connected ({5,0} then {8192,0}). The CHAP line is written to
// stderr, so reaching state 5 shows that both output streams are read.
const char* kUpLines =
    "echo 'Using interface ppp7'\n"
    "echo 'rcvd [LCP ConfReq id=0x1]'\n"
    "echo 'rcvd [CHAP Challenge id=0x1]' >&2\n"
    "echo 'local  IP address 10.66.0.2'\n"
    "echo 'remote IP address 10.66.0.1'\n";

TEST_F(PppdDialerTest, PptpComesUpHandsPppdItsOptionsAndSeesTheDrop) {
  // The stand-in checks what it was given before it plays a good link.
  WriteScript(root_ / "bin/pppd",
              std::string("[ \"$1\" = file ] || exit 2\n"
                          "cp \"$2\" \"$(dirname \"$0\")/seen-options\"\n"
                          "stat -c %a \"$2\" > \"$(dirname \"$0\")/seen-mode\"\n") +
                  kUpLines + "read line < \"$(dirname \"$0\")/drop\" 2>/dev/null || sleep 0.5\necho 'Modem hangup'\nexit 16\n");
  PppdDialer dialer(config_);
  Recorder rec;
  DialConnection conn = 0;
  // Dial returns 0 and a non-zero handle at once; progress then arrives through the notifier.
  ASSERT_EQ(dialer.Dial(Params("marevo-pptp"), rec.Notifier(), conn), 0);
  EXPECT_NE(conn, 0u);
  ASSERT_TRUE(rec.WaitFor([](const Notice& n) { return n.state == kStateConnected; }));
  // No such interface here: the address pppd printed stands in.
  EXPECT_EQ(dialer.LocalAddress(conn), std::optional<std::string>("10.66.0.2"));
  // The password is held only while the link lives.
  EXPECT_TRUE(dialer.HoldsPassword(conn));
  EXPECT_TRUE(dialer.WaitForDisconnect(conn));
  EXPECT_FALSE(dialer.LocalAddress(conn));
  EXPECT_FALSE(dialer.HoldsPassword(conn)) << "the ended link's record keeps no password";
  EXPECT_EQ(rec.Notices(), (std::vector<Notice>{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {5, 0}, {8192, 0}}))
      << "a drop after connecting is not reported as a dial error";
  EXPECT_TRUE(rec.AllOffThread(std::this_thread::get_id()));

  const std::string options = test::ReadBytes(root_ / "bin/seen-options");
  // The pty line runs the pptp tool with the server and --nolaunchpppd.
  EXPECT_NE(options.find("pty \"/bin/true 192.0.2.10 --nolaunchpppd\"\n"), std::string::npos) << options;
  // The quote in the password is written back-slashed inside the quoted value.
  EXPECT_NE(options.find("name \"alice\"\npassword \"pa\\\"ss\"\n"), std::string::npos) << options;
  // The options file was 0600 while pppd read it.
  EXPECT_EQ(test::ReadBytes(root_ / "bin/seen-mode"), "600\n");
  EXPECT_TRUE(LinkFilesGone("marevo-pptp")) << "the password must not stay on disk";
  EXPECT_TRUE(ProcessGone(ScriptPid()));
}

TEST_F(PppdDialerTest, FailuresEndWithTheirErrorAndNoProcessLeft) {
  struct Case {
    const char* what;
    const char* script;
    Notice last;
  } cases[] = {
      {"wrong password",
       "echo 'Using interface ppp7'\necho 'rcvd [CHAP Challenge id=0x1]'\n"
       "echo 'MS-CHAP authentication failed: E=691 Authentication failure'\nexit 19\n",
       {5, ras::kAuthenticationFailure}},
      {"pptp cannot reach the server",
       "echo 'Using interface ppp7'\necho 'anon fatal[main:pptp.c:343]: Could not open control connection to "
       "192.0.2.10' >&2\nexit 16\n",
       {2, ras::kVpnServerUnreachable}},
      {"options refused", "echo \"pppd: unrecognized option 'x'\" >&2\nexit 2\n", {1, ras::kWrongInfoSpecified}},
      {"silent crash", "kill -SEGV $$\n", {1, ras::kUnknown}},
  };
  for (const auto& c : cases) {
    WriteScript(root_ / "bin/pppd", c.script);
    // A fresh dialer per case keeps one case's link state out of the next.
    PppdDialer dialer(config_);
    Recorder rec;
    DialConnection conn = 0;
    ASSERT_EQ(dialer.Dial(Params("marevo-pptp"), rec.Notifier(), conn), 0) << c.what;
    ASSERT_TRUE(rec.WaitForError()) << c.what;
    EXPECT_EQ(rec.Notices().back(), c.last) << c.what;
    EXPECT_TRUE(dialer.WaitForDisconnect(conn));
    EXPECT_FALSE(dialer.HoldsPassword(conn)) << c.what;
    EXPECT_TRUE(ProcessGone(ScriptPid())) << c.what;
    EXPECT_TRUE(LinkFilesGone("marevo-pptp")) << c.what;
  }
  EXPECT_TRUE(OwnChildren().empty());
}

TEST_F(PppdDialerTest, HangUpStopsTheWholeProcessGroup) {
  // pppd and the pty program it runs: both must go.
  WriteScript(root_ / "bin/pppd", std::string("sleep 60 &\necho $! > \"$(dirname \"$0\")/grandchild\"\n") + kUpLines +
                                      "trap 'echo \"Terminating on signal 15\"; exit 5' TERM\n"
                                      "while :; do sleep 0.05; done\n");
  PppdDialer dialer(config_);
  Recorder rec;
  DialConnection conn = 0;
  ASSERT_EQ(dialer.Dial(Params("marevo-pptp"), rec.Notifier(), conn), 0);
  ASSERT_TRUE(rec.WaitFor([](const Notice& n) { return n.state == kStateConnected; }));
  EXPECT_EQ(dialer.HangUp(conn), 0);
  EXPECT_TRUE(dialer.WaitForDisconnect(conn));
  // A hang-up after connecting adds no notice, so the stream still ends at connected with no
  // error.
  EXPECT_EQ(rec.Notices().back(), (Notice{kStateConnected, 0}));
  std::ifstream in(root_ / "bin/grandchild");
  int grandchild = 0;
  in >> grandchild;
  // The grandchild is not this process's child and may linger briefly after its parent dies, so
  // the test polls for up to 100 × 20 ms = 2 s.
  for (int i = 0; i < 100 && !ProcessGone(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ProcessGone(ScriptPid()));
  EXPECT_TRUE(ProcessGone(grandchild));
}

TEST_F(PppdDialerTest, HangUpWhileDiallingReportsTheUserEndedIt) {
  WriteScript(root_ / "bin/pppd", "echo 'Using interface ppp7'\nwhile :; do sleep 0.05; done\n");
  PppdDialer dialer(config_);
  Recorder rec;
  DialConnection conn = 0;
  ASSERT_EQ(dialer.Dial(Params("marevo-pptp"), rec.Notifier(), conn), 0);
  ASSERT_TRUE(rec.WaitFor([](const Notice& n) { return n.state == kStateConnectDevice; }));
  EXPECT_EQ(dialer.HangUp(conn), 0);
  ASSERT_TRUE(rec.WaitForError());
  EXPECT_EQ(rec.Notices().back(), (Notice{kStateConnectDevice, ras::kUserDisconnection}));
}

TEST_F(PppdDialerTest, L2tpStopsXl2tpdWhenItsCallFails) {
  // xl2tpd stays after a failed call; the dialer has to end it.
  WriteScript(root_ / "bin/xl2tpd",
              "[ \"$1\" = -D ] && [ \"$2\" = -c ] || exit 1\n"
              "cp \"$3\" \"$(dirname \"$0\")/seen-conf\"\n"
              "echo 'Connecting to host 192.0.2.10, port 1701' >&2\n"
              "echo 'Maximum retries exceeded for tunnel 5.  Closing.' >&2\n"
              "trap 'exit 0' TERM\nwhile :; do sleep 0.05; done\n");
  PppdDialer dialer(config_);
  Recorder rec;
  DialConnection conn = 0;
  ASSERT_EQ(dialer.Dial(Params("marevo-l2tp"), rec.Notifier(), conn), 0);
  ASSERT_TRUE(rec.WaitForError());
  // The retries line maps to kVpnServerUnreachable at state 2, exactly as in the transcript table.
  EXPECT_EQ(rec.Notices(), (std::vector<Notice>{{0, 0}, {1, 0}, {2, 0}, {2, ras::kVpnServerUnreachable}}));
  EXPECT_NE(test::ReadBytes(root_ / "bin/seen-conf").find("lns = 192.0.2.10\n"), std::string::npos);
  EXPECT_TRUE(dialer.WaitForDisconnect(conn));
  EXPECT_TRUE(ProcessGone(ScriptPid()));
  EXPECT_TRUE(LinkFilesGone("marevo-l2tp"));
}

TEST_F(PppdDialerTest, L2tpWithIpsecLoadsTheKeyAndConnectionAndUnloadsThem) {
  // Allowing IPsec by policy makes an L2TP dial go through the key and IKE steps first.
  ASSERT_TRUE(policy::WriteProhibitIpSec(0));
  WriteScript(root_ / "bin/xl2tpd", "echo 'Maximum retries exceeded for tunnel 5.  Closing.' >&2\nsleep 60\n");
  PppdDialer dialer(config_);
  {
    Recorder rec;
    DialConnection conn = 0;
    ASSERT_EQ(dialer.Dial(Params("marevo-l2tp"), rec.Notifier(), conn), 0);
    ASSERT_TRUE(rec.WaitForError());
    // With no stored key the dial fails at state 0, before anything is started.
    EXPECT_EQ(rec.Notices().back(), (Notice{0, ras::kIpsecNoPreSharedKey})) << "no key stored yet";
  }
  ASSERT_EQ(dialer.SetCredentials("marevo.dll", "marevo-l2tp",
                                  {EntryCredentials::Kind::PreSharedKey, "alice", "qarnel", false}),
            0);
  struct stat st {};
  ASSERT_EQ(::stat(dialer.CredentialsFile().c_str(), &st), 0);
  // The stored key's file must be readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The fake answers on the configured socket and records each command, so it must exist before
  // Dial.
  test::FakeVici ike(config_.viciSocket);
  Recorder rec;
  DialConnection conn = 0;
  ASSERT_EQ(dialer.Dial(Params("marevo-l2tp"), rec.Notifier(), conn), 0);
  ASSERT_TRUE(rec.WaitForError());
  EXPECT_TRUE(dialer.WaitForDisconnect(conn));
  // Teardown runs in reverse of setup: the connection is unloaded before the shared key.
  EXPECT_EQ(ike.Commands(), (std::vector<std::string>{"load-shared", "load-conn", "initiate", "terminate",
                                                      "unload-conn", "unload-shared"}));
  const auto key = ike.Requests()[0].message;
  // The first request is load-shared; it carries the stored key and uses the entry name as its id.
  EXPECT_EQ(key.Get("data"), std::optional<std::string>("qarnel"));
  EXPECT_EQ(key.Get("id"), std::optional<std::string>("marevo-l2tp"));
  EXPECT_EQ(vici::RenderConf(ike.Requests()[1].message).find("remote_addrs = 192.0.2.10\n") != std::string::npos, true);
  EXPECT_EQ(rec.Notices().back(), (Notice{2, ras::kVpnServerUnreachable}));

  // IKE refusing the connection ends the dial before xl2tpd is started.
  test::FakeVici refusing((root_ / "refusing.vici").string(), {"initiate"});
  config_.viciSocket = (root_ / "refusing.vici").string();
  PppdDialer second(config_);
  ASSERT_EQ(second.SetCredentials("marevo.dll", "marevo-l2tp",
                                  {EntryCredentials::Kind::PreSharedKey, "", "qarnel", false}),
            0);
  // The old pid file is removed first, so a new one would prove xl2tpd was started.
  std::filesystem::remove(root_ / "bin/pid");
  Recorder rec2;
  ASSERT_EQ(second.Dial(Params("marevo-l2tp"), rec2.Notifier(), conn), 0);
  ASSERT_TRUE(rec2.WaitForError());
  EXPECT_EQ(rec2.Notices().back(), (Notice{2, ras::kIpsecNegotiationFailed}));
  EXPECT_FALSE(std::filesystem::exists(root_ / "bin/pid")) << "xl2tpd must not start";
}

TEST_F(PppdDialerTest, CredentialsAreStoredAndCleared) {
  PppdDialer dialer(config_);
  // "pb" names no file, yet storing succeeds.
  ASSERT_EQ(dialer.SetCredentials("pb", "marevo-l2tp", {EntryCredentials::Kind::PreSharedKey, "u", "qarnel", false}), 0);
  EXPECT_EQ(dialer.StoredPreSharedKey("marevo-l2tp"), "qarnel");
  // Setting the last flag with the UserPassword kind clears the user's data only, so the stored
  // key survives.
  ASSERT_EQ(dialer.SetCredentials("pb", "marevo-l2tp", {EntryCredentials::Kind::UserPassword, "u", "p", true}), 0);
  EXPECT_EQ(dialer.StoredPreSharedKey("marevo-l2tp"), "qarnel") << "clearing the user name keeps the key";
  // The PreSharedKey kind with the flag set empties the key.
  ASSERT_EQ(dialer.SetCredentials("pb", "marevo-l2tp", {EntryCredentials::Kind::PreSharedKey, "", "", true}), 0);
  EXPECT_EQ(dialer.StoredPreSharedKey("marevo-l2tp"), "");
  // The entry name "../x" is refused with kCannotFindPhonebookEntry.
  EXPECT_EQ(dialer.SetCredentials("pb", "../x", {}), ras::kCannotFindPhonebookEntry);
}

TEST_F(PppdDialerTest, RefusedAtOnceWithoutStartingAnything) {
  PppdDialer dialer(config_);
  Recorder rec;
  // The handle starts at 7 so the test can see each refusal reset it to 0.
  DialConnection conn = 7;
  struct Case {
    const char* what;
    DialParams params;
    int error;
  } cases[] = {
      {"no phonebook", {(root_ / "none.dll").string(), "marevo-pptp", "1.2.3.4", "u", "p"}, ras::kCannotOpenPhonebook},
      {"no entry", {(root_ / "marevo.dll").string(), "marevo-sstp", "1.2.3.4", "u", "p"},
       ras::kCannotFindPhonebookEntry},
      {"bad server", {(root_ / "marevo.dll").string(), "marevo-pptp", "1.2.3.4\nplugin x", "u", "p"},
       ras::kServerNameNotResolved},
      {"password with a line break", {(root_ / "marevo.dll").string(), "marevo-pptp", "1.2.3.4", "u", "p\nx"},
       ras::kWrongInfoSpecified},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dialer.Dial(c.params, rec.Notifier(), conn), c.error) << c.what;
    EXPECT_EQ(conn, 0u) << c.what;
  }
  // Refusals return their error directly and never reach the notifier.
  EXPECT_TRUE(rec.Notices().empty());
  EXPECT_FALSE(dialer.WaitForDisconnect(12345)) << "unknown connection";
  // Hanging up an unknown handle still returns 0.
  EXPECT_EQ(dialer.HangUp(12345), 0);
}

// The machine has no kernel PPP: a dial ends at once through the notifier,
// with the error that says so, and never starts a program.
TEST_F(PppdDialerTest, MissingKernelPppFailsPromptlyThroughTheNotifier) {
  WriteScript(root_ / "bin/pppd", "exit 0\n");
  // Pointing the device at a missing path imitates a machine without kernel PPP.
  config_.pppDevice = (root_ / "no-such-ppp").string();
  PppdDialer dialer(config_);
  Recorder rec;
  DialConnection conn = 0;
  const auto start = std::chrono::steady_clock::now();
  // Dial still returns 0 here; the device error arrives only through the notifier, at state 0.
  ASSERT_EQ(dialer.Dial(Params("marevo-pptp"), rec.Notifier(), conn), 0);
  ASSERT_TRUE(rec.WaitForError());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(rec.Notices(), (std::vector<Notice>{{0, 0}, {0, ras::kDeviceDoesNotExist}}));
  EXPECT_TRUE(rec.AllOffThread(std::this_thread::get_id()));
  EXPECT_NE(dialer.ErrorText(ras::kDeviceDoesNotExist).find("no PPP support"), std::string::npos);
  EXPECT_TRUE(dialer.WaitForDisconnect(conn));
  EXPECT_FALSE(std::filesystem::exists(root_ / "bin/pid")) << "nothing may be started";
  EXPECT_TRUE(OwnChildren().empty());
}

TEST(SystemDialer, DialsHereEndWithTheMissingKernelError) {
  // The test is skipped when /dev/ppp exists, since real dials could then proceed.
  if (KernelPppAvailable("/dev/ppp")) GTEST_SKIP() << "this machine has kernel PPP";
  test::TempDir dir;
  test::WriteBytes(dir.path() / "marevo.dll", "[marevo-l2tp]\nVpnProtocol=l2tp\n[marevo-pptp]\nVpnProtocol=pptp\n");
  PppdDialerConfig config = SystemDialerConfig();
  // Only the runtime directory and route handling are overridden; everything else is the real
  // system configuration.
  config.runtimeDir = (dir.path() / "run").string();
  config.manageServerRoute = false;
  PppdDialer dialer(config);
  for (const char* entry : {"marevo-pptp", "marevo-l2tp"}) {
    Recorder rec;
    DialConnection conn = 0;
    ASSERT_EQ(dialer.Dial({(dir.path() / "marevo.dll").string(), entry, "192.0.2.1", "u", "p"}, rec.Notifier(), conn),
              0);
    ASSERT_TRUE(rec.WaitForError());
    EXPECT_EQ(rec.Notices().back(), (Notice{0, ras::kDeviceDoesNotExist})) << entry;
    EXPECT_TRUE(dialer.WaitForDisconnect(conn));
  }
  EXPECT_TRUE(OwnChildren().empty());
}

}  // namespace
}  // namespace mv::platform
