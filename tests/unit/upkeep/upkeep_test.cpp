// The session upkeep workers against a real marevo-service: the requests
// they send (read back from the service's log), what they report to the
// window and in which order, and that a window that has gone gets nothing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/session.h"
#include "app/language.h"
#include "app/log.h"
#include "net/account.h"
#include "net/md5.h"
#include "test_support.h"
#include "tunnel/tunnel_state.h"
#include "unit/net/service_fixture.h"
#include "upkeep/session_upkeep.h"

namespace mv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the workers asked of the window, one line per call, in order.
class Recorder : public upkeep::UpkeepWindow {
 public:
  // Each override only appends a tagged line through Add, so a test can compare the whole ordered
  // list of window calls as strings, such as "pop <url>" or "box <text>".
  void OpenPopNote(const std::string& url) override { Add("pop " + url); }
  void ShowAccountRecord(const std::string& record) override { Add("record " + record); }
  // The steady-clock stamp taken here lets ReleaseLatencyButton work out how long the button was
  // held; UserInfoHoldsTheLatencyButton checks that span against the 300 ms set in SetUp.
  void HoldLatencyButton() override {
    Add("hold");
    heldAt_ = std::chrono::steady_clock::now();
  }
  void ReleaseLatencyButton() override {
    Add("release");
    releasedAfter_ = std::chrono::steady_clock::now() - heldAt_;
  }
  void ShowMessage(const std::string& text) override { Add("box " + text); }
  // The login answer is read at the moment of the call, so the line shows what the worker had
  // stored before it told the window, not what the global holds later.
  void AccountRefreshed() override { Add("refreshed " + net::LoginAnswer()); }

  // Returns a copy taken under the lock, so the caller can look at it while workers on other
  // threads may still append.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::chrono::steady_clock::duration ReleasedAfter() const { return releasedAfter_; }

 private:
  // The mutex is needed because workers started with the Start functions call the window from
  // outside the test's thread.
  void Add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::chrono::steady_clock::time_point heldAt_;
  std::chrono::steady_clock::duration releasedAfter_{};
};

// demo's first message_flag entry leads to notice.php with type=notify and the credentials added;
// msg's second entry leads to message.php?id=7 as written; quiet has no flags, so its request
// opens nothing.
const std::string kData = R"(
[account demo]
password=secret
srvname=VIP包月
comblimit=100 GB
expiration=2030-12-31
LastLoginTime=2024-05-01
srvtype=free
notifyinterval=10
message_flag=true,notify,notice.php|false,

[account msg]
password=secret
srvtype=vip
message_flag=false,|true,msg,message.php?id=7

[account quiet]
password=secret

[server hk1]
region=香港
name=香港 01
address=10.0.0.1

[translate eng]
香港 01=Hong Kong 01
VIP包月=VIP monthly
)";

// Every test gets a fresh temp folder, its own service process loaded with kData and a fresh
// Recorder, with the session logged in as demo.
class UpkeepTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::EnterPrivateNetwork(); }

  void SetUp() override {
    fs::create_directory("config");
    // The string table holds only the keys these workers look up: the "Unknown" placeholder and
    // the kill answers, which ForceOfflineShowsTheKillAnswer expects as "Session ended." or
    // "Failed:" followed by the code's text.
    test::WriteBytes("language/eng.lng",
                     "[String]\nstr_unknown=Unknown\nstr_kill_ok=Session ended.\nstr_kill_failed=Failed:\n"
                     "str_kill_code_1=c1\nstr_kill_code_2=c2\nstr_kill_code_3=c3\nstr_kill_code_4=c4\n"
                     "str_kill_code_5=c5\nstr_kill_code_6=c6\nstr_kill_code_7=c7\n");
    lang::SetLanguage("eng");
    lang::LoadStringTable();
    log::SetLogPath((dir_.path() / "err.log").string());
    LogInAs("demo");
    // The login URL comes from this test's service, so every worker request reaches it, and the
    // pop URLs begin with service_.Url(""), as the message-flag test expects.
    net::SetAcceptedLoginUrl(service_.Url("/windows.php"));
    net::UpdateSiteBase();
    // "before" marks the answer as untouched: tests of failed refreshes check that it is still
    // there afterwards.
    net::SetLoginAnswer("before");
    tunnel::State().connected = 0;
    // The third value is the minimum hold of the latency button: UserInfoHoldsTheLatencyButton
    // expects the release no sooner than 300 ms after the hold.
    upkeep::SetTimingsForTest({60000ms, 600000ms, 300ms, 10ms});
  }
  void TearDown() override {
    // Waiting here makes every test fail if it leaves a worker running or one that hangs.
    EXPECT_TRUE(upkeep::WaitForUpkeepWorkers(10s));
    // An empty set of timings restores the normal ones, which RefreshKindsAndPeriods relies on for
    // its real periods.
    upkeep::SetTimingsForTest({});
    tunnel::State().connected = 0;
  }

  // Only the user changes; all three accounts in kData share the password "secret".
  static void LogInAs(const std::string& user) {
    mv::session::SetUserName(user);
    mv::session::SetPassword("secret");
  }

  // The last request the service logged: path and body.
  std::pair<std::string, std::string> LastRequest() const {
    const auto lines = service_.Requests();
    if (lines.empty()) return {"<none>", ""};
    return {test::JsonField(lines.back(), "path"), test::JsonField(lines.back(), "body")};
  }

  test::TempDir dir_;
  test::ServiceProcess service_{kData};
  std::shared_ptr<Recorder> window_ = std::make_shared<Recorder>();
};

TEST(AccountFields, ReadFromUserRecord) {
  test::TempDir dir;
  test::WriteBytes("language/eng.lng", "[String]\nstr_unknown=Unknown\n");
  lang::SetLanguage("eng");
  lang::LoadStringTable();
  const auto f = upkeep::ReadAccountFields(
      "username,ann|srvname,VIP|comblimit,1 GB|expiration,2030|LastLoginTime,2024|srvtype,free|notifyinterval,10", 0);
  EXPECT_EQ(f.userName, "ann");
  EXPECT_EQ(f.plan, "VIP");
  EXPECT_EQ(f.traffic, "1 GB");
  EXPECT_EQ(f.expiry, "2030");
  EXPECT_EQ(f.lastLogin, "2024");
  EXPECT_EQ(f.accountType, "free");
  EXPECT_EQ(f.notifyInterval, 10);

  // An empty user name or last login falls back to the "Unknown" string from the table, but an
  // empty srvtype stays empty.
  const auto empty = upkeep::ReadAccountFields("username,|srvtype,", 0);
  EXPECT_EQ(empty.userName, "Unknown");
  EXPECT_EQ(empty.lastLogin, "Unknown");
  EXPECT_EQ(empty.accountType, "");

  // Leading digits are read as a number; a result of 0 becomes 3, and a missing key keeps the
  // previous value, which is itself 0 in the first case and so becomes 3.
  struct Case {
    const char* record;
    int previous;
    int expected;
  } cases[] = {
      {"username,a", 0, 3},                 // missing: 3 minutes
      {"username,a", 7, 7},                 // missing keeps what was there
      {"notifyinterval,0", 7, 3},           // zero reads as 3
      {"notifyinterval,abc", 7, 3},         // no digits gives 0, then 3
      {"notifyinterval,15min", 0, 15},      // leading digits
      {"notifyinterval,-2", 0, -2},         // negative: no timer
  };
  for (const auto& c : cases)
    EXPECT_EQ(upkeep::ReadAccountFields(c.record, c.previous).notifyInterval, c.expected) << c.record;
}

TEST(AccountFields, RefreshKindsAndPeriods) {
  // Only these exact spellings refresh; case, a trailing blank or a near name all count as no.
  for (const char* kind : {"free", "vipTraffic", "experience"}) EXPECT_TRUE(upkeep::RefreshesUserInfo(kind)) << kind;
  for (const char* kind : {"", "vip", "Free", "free ", "viptraffic", "unknown"})
    EXPECT_FALSE(upkeep::RefreshesUserInfo(kind)) << kind;
  upkeep::SetTimingsForTest({});
  // The period is minutes times 60000 ms: 3 gives 180000 and 10 gives 600000; zero or negative
  // gives 0 ms, meaning no timer.
  EXPECT_EQ(upkeep::MessageFlagPeriod(3), 180000ms);
  EXPECT_EQ(upkeep::MessageFlagPeriod(10), 600000ms);
  EXPECT_EQ(upkeep::MessageFlagPeriod(0), 0ms);
  EXPECT_EQ(upkeep::MessageFlagPeriod(-1), 0ms);
  // A back end's huge interval still fits a timer.
  EXPECT_EQ(upkeep::MessageFlagPeriod(35791), 2147460000ms);
  EXPECT_EQ(upkeep::MessageFlagPeriod(35792), 2147483647ms);
  EXPECT_EQ(upkeep::MessageFlagPeriod(2147483647), 2147483647ms);
}

TEST_F(UpkeepTest, MessageFlagOpensTheNoticeOrMessagePage) {
  const std::string hash = net::Md5Hex("secret");
  // Run on the test's own thread; the body carries the user name and the MD5 hex of the password,
  // not the password itself.
  upkeep::MessageFlagWorker(window_);
  EXPECT_EQ(LastRequest(), std::make_pair(std::string("/winmessageflag.php"), "username=demo&password=" + hash));
  LogInAs("msg");
  upkeep::MessageFlagWorker(window_);
  LogInAs("quiet");
  upkeep::MessageFlagWorker(window_);
  const std::string base = service_.Url("");
  EXPECT_EQ(window_->Calls(),
            (std::vector<std::string>{
                "pop " + base + "/notice.php?type=notify&username=demo&password=" + hash,
                "pop " + base + "/message.php?id=7",
            }));
  // Three requests, one per call, even for quiet, whose answer opens nothing.
  EXPECT_EQ(service_.Requests().size(), 3u);
}

TEST_F(UpkeepTest, FailuresAndGoneWindowsShowNothing) {
  // A window that went away while the request ran.
  service_.SetData(kData + "\n[misbehave /winmessageflag.php]\ndelay_ms=300\n");
  upkeep::StartMessageFlagWorker(window_);
  std::weak_ptr<Recorder> weak = window_;
  // Moved out of the fixture so that, after the reset below, nothing in the test keeps the
  // Recorder alive.
  auto held = std::move(window_);
  std::this_thread::sleep_for(50ms);
  held.reset();
  ASSERT_TRUE(upkeep::WaitForUpkeepWorkers(10s));
  // Once the worker has finished, nothing holds the Recorder any more.
  EXPECT_TRUE(weak.expired());

  // Nothing listening: no call at all.
  window_ = std::make_shared<Recorder>();
  // Nothing listens on loopback port 1, so each of the three workers fails to connect.
  net::SetSiteBase("127.0.0.1:1");
  net::SetAcceptedLoginUrl("127.0.0.1:1/windows.php");
  upkeep::MessageFlagWorker(window_);
  upkeep::ForceOfflineWorker(window_, "10.0.0.1", "10.8.0.6");
  upkeep::AccountRefreshWorker(window_, "eng");
  EXPECT_EQ(window_->Calls(), std::vector<std::string>{});
  EXPECT_EQ(net::LoginAnswer(), "before");
}

TEST_F(UpkeepTest, LeavingAbandonsRequestsInFlight) {
  // The 30 s delay keeps the request in flight far longer than the 5 s wait below.
  service_.SetData(kData + "\n[misbehave /winmessageflag.php]\ndelay_ms=30000\n");
  upkeep::StartMessageFlagWorker(window_);
  std::this_thread::sleep_for(100ms);
  // The cancel abandons the running request, so the wait returns without the service's answer and
  // the window hears nothing.
  upkeep::CancelUpkeepWorkers();
  EXPECT_TRUE(upkeep::WaitForUpkeepWorkers(5s));  // not the service's 30 s
  EXPECT_EQ(window_->Calls(), std::vector<std::string>{});
  // Workers started afterwards are not cancelled.
  service_.SetData(kData);
  // A worker started after the cancel runs normally and opens demo's notice page: one call.
  upkeep::MessageFlagWorker(window_);
  EXPECT_EQ(window_->Calls().size(), 1u);
}

TEST_F(UpkeepTest, UserInfoHoldsTheLatencyButton) {
  upkeep::UserInfoWorker(window_);
  const auto calls = window_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "hold");
  // The record is the service's answer with "yes" first and the plan already translated, since the
  // request asks for locale eng.
  EXPECT_EQ(calls[1], "record yes|username,demo|srvname,VIP monthly|comblimit,100 GB|expiration,2030-12-31|"
                      "LastLoginTime,2024-05-01|srvtype,free|notifyinterval,10");
  EXPECT_EQ(calls[2], "release");
  EXPECT_GE(window_->ReleasedAfter(), 300ms);
  // Unlike the plain refresh, the userinfo request adds module=userinfo to the body.
  EXPECT_EQ(LastRequest(), std::make_pair(std::string("/windows.php"),
                                          "username=demo&password=" + net::Md5Hex("secret") +
                                              "&version=1.1.2.1231&module=userinfo&locale=eng"));
}

TEST_F(UpkeepTest, UserInfoOutcomes) {
  // Every outcome lets the button go; whether it is enabled then is the
  // window's decision (a tunnel may have come up meanwhile).
  struct Case {
    const char* name;
    const char* misbehave;  // appended to the data file
    std::vector<std::string> calls;
  } cases[] = {
      {"accepted", "", {"hold", "record*", "release"}},
      {"refused", "[misbehave /windows.php]\nanswer=no|bad\n", {"hold", "release"}},
      {"answer without a bar", "[misbehave /windows.php]\nanswer=yes\n", {"hold", "release"}},
      {"server error", "[misbehave /windows.php]\nstatus=500\n", {"hold", "release"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.SetData(kData + c.misbehave);
    auto window = std::make_shared<Recorder>();
    upkeep::UserInfoWorker(window);
    auto calls = window->Calls();
    for (auto& call : calls)
      if (call.rfind("record ", 0) == 0) call = "record*";
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(UpkeepTest, UserInfoOfAGoneWindowEndsTheHold) {
  // A 60 s hold: dropping the window must end the hold early, or the 5 s wait below would fail.
  upkeep::SetTimingsForTest({60000ms, 600000ms, 60000ms, 10ms});
  upkeep::StartUserInfoWorker(window_);
  std::this_thread::sleep_for(100ms);
  window_.reset();
  EXPECT_TRUE(upkeep::WaitForUpkeepWorkers(5s));  // not a minute
}

TEST_F(UpkeepTest, ForceOfflineShowsTheKillAnswer) {
  struct Case {
    std::string killCode;
    std::string box;
  } cases[] = {{"0", "box Session ended."},     {"1", "box Failed:c1"}, {"2", "box Failed:c2"},
               {"3", "box Failed:c3"},         {"4", "box Failed:c4"}, {"5", "box Failed:c5"},
               {"6", "box Failed:c6"},         {"7", "box Failed:c7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.killCode);
    // A second [account demo] section adds kill_code to demo's account.
    service_.SetData(kData + "\n[account demo]\nkill_code=" + c.killCode + "\n");
    auto window = std::make_shared<Recorder>();
    upkeep::ForceOfflineWorker(window, "10.0.0.1", "10.8.0.6");
    EXPECT_EQ(window->Calls(), std::vector<std::string>{c.box});
  }
  // nasip and framedip are the two addresses passed to the worker, in that order.
  EXPECT_EQ(LastRequest(), std::make_pair(std::string("/WinClientKillUser.php"),
                                          "username=demo&password=" + net::Md5Hex("secret") +
                                              "&nasip=10.0.0.1&framedip=10.8.0.6"));
  // An answer the reader drops shows nothing; the tunnel state is not touched.
  service_.SetData(kData + "\n[misbehave /WinClientKillUser.php]\nanswer=nonsense\n");
  // Set to 1 first, so a worker that wrongly reset the tunnel state would show as 0.
  tunnel::State().connected = 1;
  upkeep::ForceOfflineWorker(window_, "", "");
  EXPECT_EQ(window_->Calls(), std::vector<std::string>{});
  EXPECT_EQ(tunnel::State().connected.load(), 1);
}

TEST_F(UpkeepTest, AccountRefreshInTheNewLanguage) {
  upkeep::AccountRefreshWorker(window_, "eng");
  const auto calls = window_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Both the plan and the server name "香港 01" come back translated through the [translate eng]
  // section.
  EXPECT_NE(calls[0].find("srvname,VIP monthly"), std::string::npos) << calls[0];
  EXPECT_NE(calls[0].find("name,Hong Kong 01"), std::string::npos) << calls[0];
  EXPECT_EQ(LastRequest(), std::make_pair(std::string("/windows.php"),
                                          "username=demo&password=" + net::Md5Hex("secret") +
                                              "&version=1.1.2.1231&locale=eng"));
  // Refused: the answer stays as it was and the window hears nothing.
  net::SetLoginAnswer("before");
  auto window = std::make_shared<Recorder>();
  // With the wrong password the service refuses, so neither the window nor the stored answer
  // changes.
  mv::session::SetPassword("wrong");
  upkeep::AccountRefreshWorker(window, "chs");
  EXPECT_EQ(window->Calls(), std::vector<std::string>{});
  EXPECT_EQ(net::LoginAnswer(), "before");
}

}  // namespace
}  // namespace mv
