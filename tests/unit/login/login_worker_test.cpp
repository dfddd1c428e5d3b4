/*
 * Checks how a log-in job turns call results into a status and how it walks two address lists.
 * LoginStatusFromResult maps each result of the injected log-in call to a status code. LoginJob
 * calls that function once per list, trying the new list before the current one and skipping a
 * current list equal to the new one. It may write a stored form of a list to loginURL in
 * config/version.ini, logs a line when lists are missing, and leaves one status line to be taken.
 * The fixture gives each run an English table, a fresh log and a known version.ini.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "app/language.h"
#include "app/log.h"
#include "login/login_worker.h"
#include "platform/ini_store.h"
#include "test_support.h"

namespace mv::login {
namespace {

TEST(LoginStatusTest, FromLoginResult) {
  struct Case {
    int result;
    int status;
  } cases[] = {
      {0, kLoginAccepted}, {1, kLoginRefused},   {12007, kLoginNameNotResolved}, {12002, kLoginTimeOut},
      {12029, kLoginNetError}, {12030, kLoginNetError}, {-1, kLoginNetError}, {404, kLoginNetError},
  };
  // Only 12007 and 12002 get statuses of their own; 12029, 12030, -1 and 404 all fall into
  // kLoginNetError.
  for (const auto& c : cases) EXPECT_EQ(LoginStatusFromResult(c.result), c.status) << c.result;
}

class LoginRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // str_loging is the only key the job reads, and the status line is compared against its text.
    test::WriteBytes("language/eng.lng", "[String]\nstr_loging=Logging in...\n");
    lang::SetLanguage("eng");
    lang::LoadStringTable();
    log::SetLogPath((dir_.path() / "err.log").string());
    log::ResetLog();
    std::filesystem::create_directory("config");
    test::WriteBytes("config/version.ini", "[URL]\nloginURL=before\n");
  }
  // Drops the first three bytes the log starts with, so only the logged lines are compared; the
  // file must hold at least three bytes or substr throws.
  std::string LogBody() { return test::ReadBytes(dir_.path() / "err.log").substr(3); }
  // The "-" default tells a missing key apart from any value the job could write.
  std::string StoredLoginUrl() { return ini::ReadString("config/version.ini", "URL", "loginURL", "-"); }

  test::TempDir dir_;
};

TEST_F(LoginRun, AddressOrderAndOutcome) {
  const LoginAddresses both{"cur1;cur2", "CUR", "new1", "NEW"};
  struct Case {
    const char* why;
    LoginAddresses addresses;
    std::vector<int> results;  // answers of the log-in calls, in order
    std::vector<std::string> calls;
    int status;
    const char* storedUrl;
    const char* logLine;
  } cases[] = {
      {"new addresses accepted", both, {0}, {"new1"}, kLoginAccepted, "NEW", ""},
      {"new refused, current accepted", both, {1, 0}, {"new1", "cur1;cur2"}, kLoginAccepted, "CUR", ""},
      {"new and current fail", both, {12029, 12002}, {"new1", "cur1;cur2"}, kLoginTimeOut, "CUR", ""},
      {"same lists tried once", {"cur", "CUR", "cur", "CUR"}, {1}, {"cur"}, kLoginRefused, "CUR", ""},
      {"only current", {"cur", "CUR", "", ""}, {12007}, {"cur"}, kLoginNameNotResolved, "CUR", ""},
      {"current without stored form", {"cur", "", "", ""}, {5}, {"cur"}, kLoginNetError, "before", ""},
      {"new fails, no current", {"", "", "new1", "NEW"}, {1}, {"new1"}, kLoginRefused, "before",
       "无法获取本地LoginUrl信息\n"},
      {"no addresses at all", {}, {}, {}, kLoginRefused, "before", "无法获取任何loginUrl信息\n"},
  };
  for (const auto& c : cases) {
    log::ResetLog();
    // Rewritten for each case because a run may store a new loginURL that the next case must not
    // see.
    test::WriteBytes("config/version.ini", "[URL]\nloginURL=before\n");
    std::vector<std::string> calls;
    std::size_t next = 0;
    // The fake call records each list it receives and checks that the job reports kLoginRunning
    // while a call is under way.
    LoginJob job(c.addresses, [&](const std::string& list, std::stop_token) {
      calls.push_back(list);
      EXPECT_EQ(job.Status(), kLoginRunning) << c.why;
      // A call beyond the scripted answers returns -99, and the extra entry then fails the
      // comparison of calls.
      return next < c.results.size() ? c.results[next++] : -99;
    });
    job.Run();
    EXPECT_EQ(calls, c.calls) << c.why;
    EXPECT_EQ(job.Status(), c.status) << c.why;
    // The cases show that the new list's stored form is written only when it is accepted, while
    // the current list's is written whenever that list is tried and the form is non-empty.
    EXPECT_EQ(StoredLoginUrl(), c.storedUrl) << c.why;
    EXPECT_EQ(LogBody(), c.logLine) << c.why;
    // The status line says "logging in" exactly when addresses were known.
    const auto line = job.TakeStatusLine();
    EXPECT_EQ(line.has_value(), !c.calls.empty()) << c.why;
    EXPECT_EQ(job.Tried(), !c.calls.empty()) << c.why;
    if (line) {
      EXPECT_EQ(*line, "Logging in...");
    }
    // The status line can be taken only once; a second take is empty.
    EXPECT_FALSE(job.TakeStatusLine().has_value());
  }
}

}  // namespace
}  // namespace mv::login
