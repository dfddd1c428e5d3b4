// The account protocol: request bodies, the log-in over a list of addresses
// against a real marevo-service, and the answer readers.
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>

#include "app/language.h"
#include "app/log.h"
#include "app/settings.h"
#include "net/account.h"
#include "test_support.h"
#include "unit/net/service_fixture.h"

namespace mv::net {
namespace {

namespace fs = std::filesystem;

// The lowercase hex MD5 that PasswordHash gives for the password sent in these bodies.
constexpr const char* kDemoMd5 = "fe9d483299598c8a8a7727714d57daa4";  // "demo"
// The MD5 of the empty text, which is what an empty password is sent as.
constexpr const char* kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// Sets the process-wide C locale for one scope and puts the previous one back on destruction. ok()
// reports whether the requested name was accepted.
class ScopedLocale {
 public:
  // The old name is copied into a string because the pointer setlocale returns may be overwritten
  // by the next setlocale call.
  explicit ScopedLocale(const char* name) : old_(std::setlocale(LC_ALL, nullptr)) { ok_ = std::setlocale(LC_ALL, name); }
  ~ScopedLocale() { std::setlocale(LC_ALL, old_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

TEST(AccountRequests, ExactBodies) {
  ScopedLocale utf8("C.UTF-8");
  ASSERT_TRUE(utf8.ok());
  // Fields are joined by "&" in a fixed order, with the password replaced by its hash and the
  // version fixed in the body.
  EXPECT_EQ(LoginRequestBody("demo", "demo", "eng"),
            std::string("username=demo&password=") + kDemoMd5 + "&version=1.1.2.1231&locale=eng");
  EXPECT_EQ(UserInfoRequestBody("demo", "demo", "chs"),
            std::string("username=demo&password=") + kDemoMd5 + "&version=1.1.2.1231&module=userinfo&locale=chs");
  EXPECT_EQ(MessageFlagRequestBody("demo", "demo"), std::string("username=demo&password=") + kDemoMd5);
  EXPECT_EQ(KillUserRequestBody("demo", "demo", "10.0.0.1", "10.8.0.6"),
            std::string("username=demo&password=") + kDemoMd5 + "&nasip=10.0.0.1&framedip=10.8.0.6");
  // No percent-encoding: the fields go out as they are.
  EXPECT_EQ(MessageFlagRequestBody("a b&c=d", ""), std::string("username=a b&c=d&password=") + kEmptyMd5);
  EXPECT_EQ(PasswordHash(""), kEmptyMd5);
  // In a UTF-8 locale the bytes of the text are the bytes sent and hashed.
  EXPECT_EQ(LoginRequestBody("用户", "demo", "chs").substr(0, 15), "username=用户");
}

TEST(AccountRequests, NameAndPasswordInTheLocaleCharacterSet) {
  // The "C" locale holds ASCII only: what it cannot hold is sent as "?", and
  // the password is hashed as those bytes too.
  ScopedLocale ascii("C");
  ASSERT_TRUE(ascii.ok());
  // Each character the locale cannot hold becomes one "?", so "dé" is sent as "d?" and "pä" is
  // hashed as "p?".
  EXPECT_EQ(MessageFlagRequestBody("dé", "pä"), "username=d?&password=" + PasswordHash("p?"));
  // The trailing control byte survives the conversion and changes the hash, so conversion does not
  // stop early or drop it.
  EXPECT_NE(PasswordHash("pä"), PasswordHash("pä\x01"));
}

TEST(AccountRequests, Addresses) {
  const std::pair<std::string, std::string> bases[] = {
      {"127.0.0.1:18080/windows.php", "127.0.0.1:18080"},
      {"http://host/a/b/windows.php", "http://host/a/b"},
      {"host", ""},
      {"", ""},
  };
  // The base is everything before the last "/"; a text without "/" gives an empty base.
  for (const auto& [url, base] : bases) EXPECT_EQ(SiteBaseOf(url), base) << url;
  EXPECT_EQ(MessageFlagUrl("http://h"), "http://h/winmessageflag.php");
  EXPECT_EQ(KillUserUrl("http://h"), "http://h/WinClientKillUser.php");
}

// A language table with the keys the readers use.
class WithLanguage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table holds only the keys the answer readers use. str_unknown is the fallback for
    // missing user fields, and the kill texts are joined to code texts.
    test::WriteBytes("language/eng.lng",
                     "[String]\nstr_unknown=Unknown\nstr_kill_ok=Session ended.\nstr_kill_failed=Failed:\n"
                     "str_kill_code_1=no session\nstr_kill_code_7=internal error\n");
    lang::SetLanguage("eng");
    lang::LoadStringTable();
  }
  test::TempDir dir_;
};

TEST_F(WithLanguage, AcceptedLoginAnswer) {
  struct Case {
    std::string answer;
    bool accepted;
    bool read;
    std::string record;
    std::vector<std::string> servers;
  };
  // An answer is read only when it starts with "yes|" and the accepted flag is set. The record
  // runs from the ninth character to the first "_", and the server entries follow that "_", split
  // at ";" with a trailing empty entry kept. For example,
  // "yes|0000username,demo|srvtype,free_a;b;" gives the record "username,demo|srvtype,free" and
  // the entries a, b and "".
  const Case cases[] = {
      {"yes|0000username,demo|srvtype,free_a;b;", true, true, "username,demo|srvtype,free", {"a", "b", ""}},
      {"yes|0000username,demo|x,1_one", true, true, "username,demo|x,1", {"one"}},
      // "_" in a user name moves the cut into the record.
      {"yes|0000username,d_emo|x,1_s1;s2", true, true, "username,d", {"emo|x,1_s1", "s2"}},
      // No "_" at all: an empty record, the whole answer is the server list.
      {"yes|0000username,demo;s2", true, true, "", {"yes|0000username,demo", "s2"}},
      // A "_" within the first eight characters gives an empty record.
      {"yes|_000username,demo_s1", true, true, "", {"000username,demo_s1"}},
      // The first eight count as characters, not bytes.
      {"yes|是是是是rec_s", true, true, "rec", {"s"}},
      {"yes|0000rec_s", false, false, "", {}},
      {"no|0000rec_s", true, false, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto got = ReadAcceptedLoginAnswer(c.answer, c.accepted);
    ASSERT_EQ(got.has_value(), c.read);
    if (!got) continue;
    EXPECT_EQ(got->userRecord, c.record);
    EXPECT_EQ(got->serverEntries, c.servers);
  }
}

TEST_F(WithLanguage, UserRecordFields) {
  // The value runs from the key to the next "|", so the comma inside "de,mo" stays. An empty
  // value, like srvname here, or a missing key reads as the table's str_unknown text.
  const std::string record = "username,de,mo|srvname,|comblimit,10 GB|srvtype,vipTraffic|notifyinterval,10";
  const std::pair<std::string, std::string> fields[] = {
      {"username,", "de,mo"},   {"srvname,", "Unknown"},     {"comblimit,", "10 GB"},
      {"srvtype,", "vipTraffic"}, {"expiration,", "Unknown"}, {"notifyinterval,", "10"},
  };
  for (const auto& [key, value] : fields) EXPECT_EQ(GetUserField(record, key), value) << key;

  struct Interval {
    std::string record;
    int previous;
    int minutes;
  };
  // The field's number is used, or the previous value when the field is missing or empty. A value
  // of 0, which is also what "abc" reads as, becomes 3, and negatives pass through unchanged.
  const Interval intervals[] = {
      {"notifyinterval,10", 0, 10}, {"notifyinterval,0", 7, 3}, {"x,1", 0, 3},
      {"x,1", 5, 5},                {"notifyinterval,", 5, 5},  {"notifyinterval,abc", 5, 3},
      {"notifyinterval,-4", 0, -4},
  };
  for (const auto& c : intervals) EXPECT_EQ(ReadNotifyInterval(c.record, c.previous), c.minutes) << c.record;
}

TEST_F(WithLanguage, UserInfoAndRefreshAnswers) {
  // A "yes|" answer is returned whole; a "no|" answer, or one without the bar, gives nothing.
  EXPECT_EQ(ReadUserInfoAnswer("yes|username,demo"), "yes|username,demo");
  EXPECT_EQ(ReadUserInfoAnswer("no|username,demo"), std::nullopt);
  EXPECT_EQ(ReadUserInfoAnswer("yes username,demo"), std::nullopt);

  SetLoginAnswer("old");
  // A refresh answer replaces the stored login answer only when it reads as an accepted login
  // answer; "yes" alone and "no|yes" leave "old" in place.
  EXPECT_FALSE(ApplyAccountRefreshAnswer("yes"));
  EXPECT_FALSE(ApplyAccountRefreshAnswer("no|yes"));
  EXPECT_EQ(LoginAnswer(), "old");
  EXPECT_TRUE(ApplyAccountRefreshAnswer("yes|0000rec_s"));
  EXPECT_EQ(LoginAnswer(), "yes|0000rec_s");
}

TEST_F(WithLanguage, MessageFlagAnswer) {
  const std::string base = "http://h/x";
  // The answer splits at "|" into a notice part and a message part. A notice starting
  // "true,notify," gives base + "/" + the page, with type, name and password appended. Otherwise a
  // "false," notice lets a message part of the form "true,msg,<page>" give base + "/" + page, with
  // no credentials added.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"true,notify,notice.php|false,", "http://h/x/notice.php?type=notify&username=用户&password=md5"},
      // The notify part ending right after "notify,".
      {"true,notify,|true,msg,m.php", "http://h/x/?type=notify&username=用户&password=md5"},
      // A notice without "notify," shows nothing, the message is not looked at.
      {"true,|true,msg,m.php", std::nullopt},
      {"false,|true,msg,m.php?id=2", "http://h/x/m.php?id=2"},
      {"false,|true,m.php", std::nullopt},
      {"false,|false,msg,m.php", std::nullopt},
      {"true,notify,n.php", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [answer, url] : cases) EXPECT_EQ(MessageFlagPopupUrl(answer, base, "用户", "md5"), url) << answer;
}

TEST_F(WithLanguage, KillUserAnswer) {
  // After "|" comes a code whose table text follows str_kill_failed directly. A first field that
  // reads as neither success nor failure, or an answer without "|", gives an empty message.
  const std::pair<std::string, std::string> cases[] = {
      {"1|", "Session ended."},
      {"1|5", "Session ended."},
      {"0|7", "Failed:internal error"},
      {"0|1", "Failed:no session"},
      {"0|3", "Failed:"},  // a code without text in the table
      {"10|7", "Session ended."},
      {"x|7", ""},
      {"0", ""},
  };
  for (const auto& [answer, message] : cases) EXPECT_EQ(KillUserMessage(answer), message) << answer;
}

// Each section in this service data sets what the service answers: one account, one server, and
// paths with fixed answers used to script refusals, a reply without "|", an empty reply and a
// reply that is neither yes nor no.
constexpr const char* kData = R"([account demo]
password=demo
srvname=VIP
[server hk1]
region=香港
name=HK 1
address=10.0.0.1
[misbehave /refuse/windows.php]
answer=no|first refusal
[misbehave /refuse2/windows.php]
answer=no|second refusal
[misbehave /nobar/windows.php]
no_bar=1
[misbehave /empty/windows.php]
answer=
[misbehave /neither/windows.php]
answer=maybe|later
)";

// The exact answer the service gives the demo account: the user record, then "_", then the one
// server entry.
const std::string kAnswer = "yes|0000username,demo|srvname,VIP_area,香港|name,HK 1|ip,10.0.0.1|desc,|state,|load,|max,|udp,|tcp,";

class LoginToServersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::EnterPrivateNetwork(); }

  // The login values are process-wide, so every test resets them. The accepted URL is preset so
  // the tests can check that failures leave it untouched.
  void SetUp() override {
    fs::create_directory("config");
    log::SetLogPath((dir_.path() / "err.log").string());
    log::ResetLog();
    SetLoginUserName("demo");
    SetLoginPassword("demo");
    SetLoginAccepted(false);
    SetLoginAnswer("");
    SetLoginMessage("before");
    SetAcceptedLoginUrl("builtin/windows.php");
    lang::SetLanguage("eng");
  }

  std::string U(const std::string& path) const { return service_.Url(path); }

  // The request paths the service saw, in arrival order, taken from its JSON request records.
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : service_.Requests()) out.push_back(test::JsonField(r, "path"));
    return out;
  }

  std::vector<std::string> LogLines() const { return test::LogLines(dir_.path() / "err.log"); }

  test::TempDir dir_;
  test::ServiceProcess service_{kData};
};

TEST_F(LoginToServersTest, TriesInOrderAndStopsAtTheFirstYes) {
  const std::string accepting = U("/windows.php");
  EXPECT_EQ(LoginToServers(U("/refuse/windows.php") + ";" + U("/nobar/windows.php") + ";" + accepting + ";" +
                           U("/later/windows.php")),
            0);
  // /later is never requested: the loop stops at the first accepted address, after a refusal and a
  // reply without "|" were passed over.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/refuse/windows.php", "/nobar/windows.php", "/windows.php"}));
  EXPECT_TRUE(LoginAccepted());
  EXPECT_EQ(AcceptedLoginUrl(), accepting);
  EXPECT_EQ(LoginAnswer(), kAnswer);
  EXPECT_EQ(LoginMessage(), "before");
  // The exact form every address received.
  for (const auto& r : service_.Requests())
    EXPECT_EQ(test::JsonField(r, "body"),
              "username=demo&password=fe9d483299598c8a8a7727714d57daa4&version=1.1.2.1231&locale=eng");
  // One log line per address: the URL up to its first ".".
  EXPECT_EQ(LogLines(), std::vector<std::string>(3, "登录服务器 127"));
  // Both site bases are derived from the accepted URL by cutting off its last path part.
  EXPECT_EQ(UpdateSiteBase(), "127.0.0.1:" + std::to_string(service_.port()));
  EXPECT_EQ(SiteBase(), "127.0.0.1:" + std::to_string(service_.port()));
}

TEST_F(LoginToServersTest, OutcomeOfTheLastAddressCounts) {
  struct Case {
    std::string name;
    std::vector<std::string> urls;
    int result;
    std::string message;
    std::string answer;
  };
  // The connection to this port is expected to fail, which gives the network result 12029.
  const std::string refused = "127.0.0.1:1/windows.php";  // nothing listens there
  // The result code comes from the last address tried. The message is the text after the bar in
  // the last reply that had one, and the answer is the last reply that had a bar; a reply without
  // a bar changes neither. An empty item in the list gives 12005.
  const Case cases[] = {
      {"single refusal", {U("/refuse/windows.php")}, 1, "first refusal", "no|first refusal"},
      {"refusals, the last one's text", {U("/refuse/windows.php"), U("/refuse2/windows.php")}, 1, "second refusal",
       "no|second refusal"},
      {"neither yes nor no", {U("/neither/windows.php")}, 1, "later", "maybe|later"},
      {"no bar at the last address", {U("/refuse/windows.php"), U("/nobar/windows.php")}, 1, "before",
       "no|first refusal"},
      {"empty answer", {U("/empty/windows.php")}, 1, "before", ""},
      {"refusal then network failure", {U("/refuse/windows.php"), refused}, 12029, "before", "no|first refusal"},
      {"trailing separator", {U("/refuse/windows.php"), ""}, 12005, "before", "no|first refusal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLoginMessage("before");
    SetLoginAnswer("");
    std::string list;
    for (std::size_t i = 0; i < c.urls.size(); ++i) list += (i ? ";" : "") + c.urls[i];
    EXPECT_EQ(LoginToServers(list), c.result);
    EXPECT_FALSE(LoginAccepted());
    EXPECT_EQ(AcceptedLoginUrl(), "builtin/windows.php");
    EXPECT_EQ(LoginMessage(), c.message);
    EXPECT_EQ(LoginAnswer(), c.answer);
  }
}

TEST_F(LoginToServersTest, WrongPasswordIsRefusedByTheService) {
  SetLoginPassword("wrong");
  EXPECT_EQ(LoginToServers(U("/windows.php")), 1);
  // The refusal text is the service's own, taken from the part after "no|".
  EXPECT_EQ(LoginMessage(), "用户名或密码错误");
  // A list ending in ";" after an accepting address never reaches the empty item.
  SetLoginPassword("demo");
  EXPECT_EQ(LoginToServers(U("/windows.php") + ";"), 0);
  // Two requests in total: the trailing empty item after the accepted address is never tried, so
  // it adds neither a request nor a log line.
  EXPECT_EQ(service_.Requests().size(), 2u);
  EXPECT_EQ(LogLines(), std::vector<std::string>(2, "登录服务器 127"));
}

TEST(LoginValues, CloseSessionClearsTheAnswer) {
  SetLoginAccepted(true);
  SetLoginAnswer("yes|x");
  // Clearing the session resets the accepted flag and the answer, so there is no current answer
  // left to read.
  ClearLoginSession();
  EXPECT_FALSE(LoginAccepted());
  EXPECT_EQ(LoginAnswer(), "");
  EXPECT_EQ(ReadCurrentLoginAnswer(), std::nullopt);
}

}  // namespace
}  // namespace mv::net
