// The stand-in back end's data file and answers, without networking.
#include <gtest/gtest.h>

#include "backend.h"
#include "net/md5.h"
#include "service_data.h"

namespace mv::service {
namespace {

// Parser edge cases: a leading UTF-8 byte-order mark and a comment, CRLF lines, and a value with
// spaces to trim. It has servers listed as "b, a", a disabled account, a raw record with
// kill_code, a server with only a name, one page, a wildcard misbehave and one path that sets
// every misbehave key.
constexpr const char* kData = "\xEF\xBB\xBF; comment\n"
                              "[service]\r\nrefuse_message = wrong \r\n"
                              "[account demo]\npassword=demo\nsrvtype=free\nnotifyinterval=0\nservers=b, a\n"
                              "message_flag=true,notify,n.php|false,\n"
                              "[account off]\npassword=x\ndisabled=1\n"
                              "[account raw]\npassword=r\nrecord=username,r_x|srvtype,vip\nkill_code=7\n"
                              "[server a]\nregion=日本\nname=A\naddress=1.2.3.4\nload=5\ncapacity=10\n"
                              "[server b]\nregion=美国\nname=B\naddress=5.6.7.8\nudp_port=1194\ntcp_port=443\n"
                              "[server c]\nname=C\n"
                              "[pages]\n/home.php=<p>home</p>\n"
                              "[misbehave *]\ndelay_ms=5\n"
                              "[misbehave /x.php]\nstatus=503\nhuge_body=12\ndrop=1\nno_bar=1\nno_length=1\nanswer=a|b\n";

// The service compares the MD5 hex of the password, so Form("demo", "Demo") and a plain
// "password=demo" both fail.
std::string Form(const std::string& user, const std::string& password, const std::string& extra = "") {
  return "username=" + user + "&password=" + net::Md5Hex(password) + extra;
}

// A path with its own misbehave section takes nothing from [misbehave *]: /x.php has delay 0,
// while /windows.php falls back to the wildcard's 5.
TEST(ServiceData, ParsesEverySection) {
  const ServiceData d = ParseServiceData(kData);
  EXPECT_EQ(d.refuseMessage, "wrong");
  ASSERT_EQ(d.accounts.size(), 3u);
  const Account& demo = d.accounts.at("demo");
  EXPECT_EQ(demo.password, "demo");
  EXPECT_FALSE(demo.allServers);
  EXPECT_EQ(demo.servers, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(demo.messageFlag, "true,notify,n.php|false,");
  EXPECT_TRUE(d.accounts.at("off").disabled);
  ASSERT_EQ(d.servers.size(), 3u);
  // The server sections keep file order, so index 1 is b, and the name-only server c still counts
  // among the three.
  EXPECT_EQ(d.servers[1].udpPort, "1194");
  EXPECT_EQ(d.pages.at("/home.php"), "<p>home</p>");
  EXPECT_EQ(MisbehaviourFor(d, "/windows.php").delayMs, 5);
  const Misbehaviour x = MisbehaviourFor(d, "/x.php");
  EXPECT_EQ(x.delayMs, 0);
  EXPECT_EQ(x.status, 503);
  EXPECT_EQ(x.hugeBody, 12u);
  EXPECT_TRUE(x.drop && x.noBar && x.noLength && x.hasAnswer);
  EXPECT_EQ(x.answer, "a|b");
}

TEST(ServiceBackend, AccountPages) {
  const ServiceData d = ParseServiceData(kData);
  Backend b;
  struct Case {
    std::string path;
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      // Servers in the order of the data file, only those of the account;
      // eight characters before the record, the head among them.
      {"/windows.php", Form("demo", "demo", "&version=1.1.2.1231&locale=eng"),
       "yes|0000username,demo|srvtype,free|notifyinterval,0_"
       "area,日本|name,A|ip,1.2.3.4|desc,|state,|load,5|max,10|udp,|tcp,;"
       "area,美国|name,B|ip,5.6.7.8|desc,|state,|load,|max,|udp,1194|tcp,443"},
      {"/a/windows.php", Form("demo", "demo", "&module=userinfo"), "yes|username,demo|srvtype,free|notifyinterval,0"},
      {"/windows.php", Form("demo", "Demo"), "no|wrong"},
      {"/windows.php", "username=demo&password=demo", "no|wrong"},
      {"/windows.php", Form("nobody", "demo"), "no|wrong"},
      {"/windows.php", Form("off", "x"), "no|账号已停用或过期"},
      {"/winmessageflag.php", Form("demo", "demo"), "true,notify,n.php|false,"},
      {"/winmessageflag.php", Form("demo", "bad"), "false,|false,"},
      {"/WinClientKillUser.php", Form("raw", "r"), "0|7"},
      {"/WinClientKillUser.php", Form("raw", "x"), "0|2"},
      {"/WinClientKillUser.php", Form("off", "x"), "0|4"},
  };
  for (const Case& c : cases) EXPECT_EQ(b.Handle(d, "POST", c.path, c.body).body, c.answer) << c.path << " " << c.body;
}

// The backend keeps logins across Handle calls. A kill without a login gives "0|1", a kill after a
// login gives "1|", and the next kill finds no session again.
TEST(ServiceBackend, KillEndsTheSessionOfALogin) {
  const ServiceData d = ParseServiceData(kData);
  Backend b;
  EXPECT_EQ(b.Handle(d, "POST", "/WinClientKillUser.php", Form("demo", "demo")).body, "0|1");
  b.Handle(d, "POST", "/windows.php", Form("demo", "demo"));
  EXPECT_EQ(b.Handle(d, "POST", "/WinClientKillUser.php", Form("demo", "demo")).body, "1|");
  EXPECT_EQ(b.Handle(d, "POST", "/WinClientKillUser.php", Form("demo", "demo")).body, "0|1");
}

// The translate sections apply by locale to server regions and names only; srvtype stays "free"
// even under eng. A value with no entry, such as the second region under eng, passes through
// unchanged.
TEST(ServiceBackend, AnswersInTheLanguageOfTheRequest) {
  const ServiceData d = ParseServiceData(std::string(kData) +
                                         "[translate eng]\nfree=Free trial\n日本=Japan\nA = Tokyo A\n"
                                         "[translate cht]\n美国=美國\n");
  ASSERT_EQ(d.translations.size(), 2u);
  // Spaces around the key and value of "A = Tokyo A" are trimmed.
  EXPECT_EQ(d.translations.at("eng").at("A"), "Tokyo A");
  Backend b;
  struct Case {
    std::string extra;
    std::string answer;
  } cases[] = {
      {"&locale=eng", "yes|0000username,demo|srvtype,free|notifyinterval,0_"
                      "area,Japan|name,Tokyo A|ip,1.2.3.4|desc,|state,|load,5|max,10|udp,|tcp,;"
                      "area,美国|name,B|ip,5.6.7.8|desc,|state,|load,|max,|udp,1194|tcp,443"},
      {"&locale=cht", "yes|0000username,demo|srvtype,free|notifyinterval,0_"
                      "area,日本|name,A|ip,1.2.3.4|desc,|state,|load,5|max,10|udp,|tcp,;"
                      "area,美國|name,B|ip,5.6.7.8|desc,|state,|load,|max,|udp,1194|tcp,443"},
      {"&locale=chs", "yes|0000username,demo|srvtype,free|notifyinterval,0_"
                      "area,日本|name,A|ip,1.2.3.4|desc,|state,|load,5|max,10|udp,|tcp,;"
                      "area,美国|name,B|ip,5.6.7.8|desc,|state,|load,|max,|udp,1194|tcp,443"},
      {"&module=userinfo&locale=eng", "yes|username,demo|srvtype,free|notifyinterval,0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(b.Handle(d, "POST", "/windows.php", Form("demo", "demo", "&version=1.1.2.1231" + c.extra)).body,
              c.answer)
        << c.extra;
}

// A listed page returns its stored text. An unlisted .php path gets a generated 200 HTML page that
// shows the path with < and > escaped, while /nothing, also unlisted and without .php, gets 404.
TEST(ServiceBackend, Pages) {
  const ServiceData d = ParseServiceData(kData);
  Backend b;
  EXPECT_EQ(b.Handle(d, "GET", "/home.php", "").body, "<p>home</p>");
  const Reply generated = b.Handle(d, "GET", "/member.php", "");
  EXPECT_EQ(generated.status, 200);
  EXPECT_EQ(generated.contentType, "text/html; charset=utf-8");
  EXPECT_NE(generated.body.find("/member.php"), std::string::npos);
  EXPECT_NE(b.Handle(d, "GET", "/<x>.php", "").body.find("/&lt;x&gt;.php"), std::string::npos);
  EXPECT_EQ(b.Handle(d, "GET", "/nothing", "").status, 404);
}

}  // namespace
}  // namespace mv::service
