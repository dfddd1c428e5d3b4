// The HTTP client against a real marevo-service on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include <ctime>
#include <filesystem>

#include "app/log.h"
#include "app/settings.h"
#include "net/http_client.h"
#include "net/http_error.h"
#include "net/url.h"
#include "test_support.h"
#include "unit/net/service_fixture.h"

namespace mv::net {
namespace {

namespace fs = std::filesystem;

// Each row gives CrackUrl's return and, only when that is 0, the parts it must fill. The success
// rows show that a bare host gets port 80 and is not secure, https gets 443, the host keeps its
// case, user and password are dropped, brackets stay on an IPv6 host, and a missing path stays
// empty rather than becoming "/".
TEST(CrackUrl, SplitsAndRefuses) {
  struct Case {
    std::string url;
    unsigned error;
    std::string host;
    std::string path;
    unsigned port;
    bool secure;
  };
  // The port is refused at 0, at 65536, when it has trailing letters and when it is empty. The
  // last two rows expect 122 from length alone: a 1024-character host, or a 3071-character path.
  const Case cases[] = {
      {"example.com/windows.php", 0, "example.com", "/windows.php", 80, false},
      {"http://example.com:8080/a.php?type=notify", 0, "example.com", "/a.php?type=notify", 8080, false},
      {"https://example.com/v.ini", 0, "example.com", "/v.ini", 443, true},
      {"https://Example.com:8443", 0, "Example.com", "", 8443, true},
      // The scheme test for the prefix is exact: "HTTPS://" is not one.
      {"HTTPS://Example.com/", 12005, "", "", 0, false},
      {"example.com", 0, "example.com", "", 80, false},
      {"http://[::1]:81/x", 0, "[::1]", "/x", 81, false},
      {"http://user:pw@example.com/x", 0, "example.com", "/x", 80, false},
      // "http://" only inside the query: no prefix is added, and the URL does
      // not begin with a scheme.
      {"example.com/p.php?next=http://other/", 12006, "", "", 0, false},
      {"", 12005, "", "", 0, false},  // the empty last item of a list ending in ";"
      {"http:///windows.php", 12005, "", "", 0, false},
      {"http://example.com:0/", 12005, "", "", 0, false},
      {"http://example.com:65536/", 12005, "", "", 0, false},
      {"http://example.com:80x/", 12005, "", "", 0, false},
      {"http://example.com:/", 12005, "", "", 0, false},
      {"http://" + std::string(1024, 'h') + "/", 122, "", "", 0, false},
      {"http://h/" + std::string(3071, 'p'), 122, "", "", 0, false},
  };
  for (const Case& c : cases) {
    // The trace is cut to 60 characters so that the long rows do not flood the failure output.
    SCOPED_TRACE(c.url.substr(0, 60));
    // Each row gets fresh parts, so values left by an earlier row cannot satisfy these checks.
    UrlParts parts;
    EXPECT_EQ(CrackUrl(c.url, parts), c.error);
    // After a refusal the parts are not compared, so what CrackUrl leaves in them on failure is
    // not tested.
    if (c.error != 0) continue;
    EXPECT_EQ(parts.hostName, c.host);
    EXPECT_EQ(parts.urlPath, c.path);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.secure, c.secure);
  }
}

// Message is the category text, then the number only when it is non-zero, then a newline. An
// unknown category such as 4242 still prints its number. ErrorCode and WindowsError return the two
// constructor arguments as given.
TEST(CHttpException, MessageForms) {
  EXPECT_EQ(CHttpException(kHttpSendRequest, 12007).Message(), "HTTP Sendrequest Error 错误码：12007\n");
  EXPECT_EQ(CHttpException(kHttpReadData, 0).Message(), "HTTP Read Web Data Error\n");
  EXPECT_EQ(CHttpException(4242, 5).Message(), "HTTP Unknown Error 错误码：5\n");
  EXPECT_EQ(CHttpException(kHttpCrackUrl, 12006).ErrorCode(), kHttpCrackUrl);
  EXPECT_EQ(CHttpException(kHttpCrackUrl, 12006).WindowsError(), 12006u);
}

// Data for the loopback service started by each test. It has one account whose servers=* lists
// every server, plus plain pages and misbehave sections keyed by path. These sections add a delay,
// answer with a status, append a long pattern, cut the connection after the headers or leave out
// the length.
constexpr const char* kData = R"([account demo]
password=demo
srvname=VIP
servers=*
[server hk1]
region=香港
name=HK 1
address=10.0.0.1
[pages]
/empty.php=
/file.htm=0123456789
[misbehave /slow/windows.php]
delay_ms=3000
[misbehave /stalled/windows.php]
delay_ms=60000
[misbehave /stalled.htm]
delay_ms=60000
[misbehave /error/windows.php]
status=500
[misbehave /big/windows.php]
huge_body=50000
[misbehave /drop/windows.php]
drop=1
[misbehave /missing.htm]
status=404
[misbehave /chunked.htm]
no_length=1
huge_body=100000
[misbehave /sized.htm]
huge_body=100000
[misbehave /dropped.htm]
drop=1
huge_body=100000
)";

const std::string kDemoBody = "username=demo&password=fe9d483299598c8a8a7727714d57daa4&version=1.1.2.1231&locale=eng";
// The service's answer to kDemoBody under kData: "yes", an eight-character head, the account's
// fields and its one server, with empty fields for values the data file leaves unset.
const std::string kDemoAnswer =
    "yes|0000username,demo|srvname,VIP_area,香港|name,HK 1|ip,10.0.0.1|desc,|state,|load,|max,|udp,|tcp,";

// The letters a to z repeated for n bytes; Pattern(28) is "abc…zab". A huge_body section appends
// this many bytes to the normal answer, so 50000 gives kDemoAnswer + Pattern(50000).
std::string Pattern(std::size_t n) {
  std::string out(n, ' ');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// Each test gets its own temporary directory and its own service process started from kData. The
// download tests write relative names, and the listing of "." holds err.log, so that directory is
// the working one.
class HttpClient : public ::testing::Test {
 protected:
  // This runs once, before any fixture starts its service, so the service children and the client
  // share the private loopback. Without root it stays false, and the two tests that rely on names
  // not resolving skip.
  static void SetUpTestSuite() { privateNetwork_ = test::EnterPrivateNetwork(); }

  void SetUp() override {
    fs::create_directory("config");
    log::SetLogPath((dir_.path() / "err.log").string());
    // Each test starts with an empty log; tests that loop over rows reset it again per row.
    log::ResetLog();
  }

  std::vector<std::string> LogLines() const { return test::LogLines(dir_.path() / "err.log"); }

  // A fresh holder per call, so no session carries over between posts. The result is 0 or the
  // failure number.
  int Post(const std::string& url, std::string& response, const std::string& body = kDemoBody) {
    HttpSessionHolder holder;
    return HttpPostForm(holder, url, body, response);
  }

  static inline bool privateNetwork_ = false;
  test::TempDir dir_;
  test::ServiceProcess service_{kData};
};

TEST_F(HttpClient, PostFormSendsTheFormAndReadsTheAnswer) {
  std::string response = "keep";
  // The response starts as "keep", so a match proves the client assigned it.
  EXPECT_EQ(Post(service_.Url("/windows.php"), response), 0);
  EXPECT_EQ(response, kDemoAnswer);

  const auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& r = requests[0];
  EXPECT_EQ(test::JsonField(r, "method"), "POST");
  EXPECT_EQ(test::JsonField(r, "target"), "/windows.php");
  EXPECT_EQ(test::JsonField(r, "User-Agent"), "marevo");
  EXPECT_EQ(test::JsonField(r, "Content-Type"), "application/x-www-form-urlencoded");
  // The service logs "<missing>" for absent headers: the client sends no Accept and no Expect.
  EXPECT_EQ(test::JsonField(r, "Accept"), "<missing>");
  EXPECT_EQ(test::JsonField(r, "Expect"), "<missing>");
  EXPECT_EQ(test::JsonField(r, "body"), kDemoBody);
  EXPECT_TRUE(LogLines().empty());
  // A missing time-out setting is written back as "20".
  EXPECT_EQ(settings::ReadSetting("req_timeout"), "20");
}

TEST_F(HttpClient, PostFormStatusAndBodyRules) {
  // Not 200: the exchange completed, the response keeps its value.
  std::string response = "keep";
  EXPECT_EQ(Post(service_.Url("/error/windows.php"), response), 0);
  EXPECT_EQ(response, "keep");
  // 200 with an empty body assigns the empty text.
  EXPECT_EQ(Post(service_.Url("/empty.php"), response), 0);
  EXPECT_EQ(response, "");
  // A body far beyond the first 10240 bytes arrives whole and in order.
  EXPECT_EQ(Post(service_.Url("/big/windows.php"), response), 0);
  // The 50000-byte tail is compared exactly, so a lost, doubled or reordered chunk fails.
  EXPECT_EQ(response, kDemoAnswer + Pattern(50000));
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(HttpClient, FailuresReturnTheirNumberAndLogOneLine) {
  // One second against the 3000 ms delay of /slow makes that row time out quickly.
  settings::WriteSetting("req_timeout", std::string("1"));
  struct Case {
    std::string url;
    int result;
    std::string line;
  };
  const Case cases[] = {
      // Nothing listens on port 1 of loopback.
      {"127.0.0.1:1/windows.php", 12029, "HTTP Sendrequest Error 错误码：12029"},
      // The answer comes after the one-second receive time-out.
      {service_.Url("/slow/windows.php"), 12002, "HTTP Sendrequest Error 错误码：12002"},
      // Headers arrive, the body is cut off.
      {service_.Url("/drop/windows.php"), 12030, "HTTP Read Web Data Error 错误码：12030"},
      {"example.com/p.php?next=http://x/", 12006, "HTTP Crackurl Error 错误码：12006"},
      {"", 12005, "HTTP Crackurl Error 错误码：12005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Resetting per row lets the single-line check see only this row's failure.
    log::ResetLog();
    std::string response = "keep";
    EXPECT_EQ(Post(c.url, response), c.result);
    EXPECT_EQ(response, "keep");
    // Address failures log under Crackurl, connection and time-out failures under Sendrequest, and
    // a body cut mid-read under Read Web Data.
    EXPECT_EQ(LogLines(), std::vector<std::string>{c.line});
  }
}

TEST_F(HttpClient, NameThatDoesNotResolve) {
  if (!privateNetwork_) GTEST_SKIP() << "needs root for a private network namespace";
  std::string response = "keep";
  // A .invalid name has no answer inside a namespace that has only loopback, so the failure comes
  // from the send step.
  EXPECT_EQ(Post("nothere.invalid/windows.php", response), 12007);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"HTTP Sendrequest Error 错误码：12007"});
}

TEST_F(HttpClient, TimeoutSetting) {
  // Negative seconds cannot be set: the session step fails with its own code.
  settings::WriteSetting("req_timeout", std::string("-5"));
  std::string response = "keep";
  // 87 is logged under SetTimeout, and the service records nothing, so the time-out is applied
  // before any connection is made.
  EXPECT_EQ(Post(service_.Url("/windows.php"), response), 87);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"HTTP SetTimeout Error 错误码：87"});
  EXPECT_TRUE(service_.Requests().empty());
  // A present value is used as it is and not rewritten.
  settings::WriteSetting("req_timeout", std::string("5"));
  EXPECT_EQ(Post(service_.Url("/windows.php"), response), 0);
  EXPECT_EQ(settings::ReadSetting("req_timeout"), "5");
}

TEST_F(HttpClient, ProxyFromTheEnvironment) {
  if (!privateNetwork_) GTEST_SKIP() << "needs root for a private network namespace";
  // The stand-in acts as the proxy; the back end's name exists nowhere, so
  // only a request through the proxy can succeed.
  test::ScopedEnv proxy("http_proxy", ("http://" + service_.Url("")).c_str());
  // no_proxy is replaced for this scope so that a value inherited from the environment cannot
  // bypass the proxy.
  test::ScopedEnv noProxy("no_proxy", nullptr);
  std::string response;
  EXPECT_EQ(Post("backend.invalid/windows.php", response), 0);
  EXPECT_EQ(response, kDemoAnswer);
  auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(test::JsonFlag(requests[0], "proxied"));
  EXPECT_EQ(test::JsonField(requests[0], "target"), "http://backend.invalid/windows.php");

  // Hosts on the bypass list are reached directly.
  {
    test::ScopedEnv bypass("no_proxy", "backend.invalid,127.0.0.1");
    // Direct to an unresolvable name, so the lookup fails and nothing reaches the service.
    EXPECT_EQ(Post("backend.invalid/windows.php", response), 12007);
    EXPECT_EQ(Post(service_.Url("/windows.php"), response), 0);
  }
  requests = service_.Requests();
  // Two lines: the proxied post and the direct loopback post. The direct attempt at
  // backend.invalid never arrived.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(test::JsonFlag(requests[1], "proxied"));
  EXPECT_EQ(test::JsonField(requests[1], "target"), "/windows.php");
}

TEST_F(HttpClient, HttpsWithATrustedCertificate) {
  ASSERT_TRUE(test::MakeSelfSignedCertificate(service_.dir()));
  const std::string cert = (service_.dir() / "cert.pem").string();
  // A second service speaks TLS with the certificate made in the first one's folder; tls is
  // stopped when the test ends.
  test::ServiceProcess tls(kData, {"--tls-cert", cert, "--tls-key", (service_.dir() / "key.pem").string()});
  const std::string url = "https://" + tls.Url("/windows.php");
  std::string response;
  {
    // Not in the trusted store: the TLS failure is reported, nothing is sent.
    test::ScopedEnv ca("SSL_CERT_FILE", (service_.dir() / "none.pem").string().c_str());
    EXPECT_EQ(Post(url, response), 12175);
    EXPECT_EQ(LogLines(), std::vector<std::string>{"HTTP Sendrequest Error 错误码：12175"});
  }
  test::ScopedEnv ca("SSL_CERT_FILE", cert.c_str());
  EXPECT_EQ(Post(url, response), 0);
  EXPECT_EQ(response, kDemoAnswer);
  const auto requests = tls.Requests();
  // One logged request after the success shows that the failed handshake sent nothing.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(test::JsonField(requests[0], "body"), kDemoBody);
}

TEST_F(HttpClient, DownloadWritesTheFileWithAndWithoutLength) {
  // One response has a length and one has none. Both must give the service's generated page for
  // the path followed by 100000 pattern bytes.
  for (const std::string path : {"/sized.htm", "/chunked.htm"}) {
    SCOPED_TRACE(path);
    HttpSessionHolder holder;
    // before and after bracket the call, because the GET's query must be a Unix time in seconds
    // taken during it.
    const auto before = std::time(nullptr);
    EXPECT_EQ(HttpDownloadFile(holder, service_.Url(path), "out.bin"), 0);
    const auto after = std::time(nullptr);
    EXPECT_EQ(test::ReadBytes("out.bin"), "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>marevo</title></head><body><p>" +
                                              path + "</p></body></html>" + Pattern(100000));
    // Each download makes one request, so the last log line belongs to this iteration.
    const std::string r = service_.Requests().back();
    EXPECT_EQ(test::JsonField(r, "method"), "GET");
    EXPECT_EQ(test::JsonField(r, "path"), path);
    const long stamp = std::stol(test::JsonField(r, "query"));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(test::JsonField(r, "User-Agent"), kDownloadAgent);
  }
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(HttpClient, FailedDownloadLeavesTheTargetAlone) {
  struct Case {
    std::string url;
    std::string target;
    int result;
  };
  // A non-200 status is returned as the result itself, a cut body gives 12030, and a target in a
  // missing folder gives -1.
  const Case cases[] = {
      {service_.Url("/missing.htm"), "old.bin", 404},
      {service_.Url("/dropped.htm"), "old.bin", 12030},
      {service_.Url("/missing.htm"), "new.bin", 404},
      {service_.Url("/file.htm"), "no/such/folder/f.bin", -1},
  };
  test::WriteBytes("old.bin", "previous");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HttpSessionHolder holder;
    EXPECT_EQ(HttpDownloadFile(holder, c.url, c.target), c.result);
  }
  EXPECT_EQ(test::ReadBytes("old.bin"), "previous");
  // Nothing else is left behind, not even a temporary file.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(".")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Exactly these names: new.bin and f.bin were never created, and no partial file remains.
  EXPECT_EQ(names, (std::vector<std::string>{"config", "err.log", "old.bin"}));
}

// A request in flight is abandoned as soon as its owner cancels it, however
// long the server would take; a holder cancelled beforehand sends nothing.
TEST_F(HttpClient, CancelAbandonsTheRequestInFlight) {
  // With a 60 s time-out and a 60 s delay on the stalled paths, only the cancel at 300 ms can end
  // the call within 10 s.
  settings::WriteSetting("req_timeout", std::string("60"));
  for (const bool download : {false, true}) {
    SCOPED_TRACE(download ? "download" : "post");
    log::ResetLog();
    std::stop_source stop;
    HttpSessionHolder holder(stop.get_token());
    std::thread canceller([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    std::string response = "keep";
    const int result = download ? HttpDownloadFile(holder, service_.Url("/stalled.htm"), "f.htm")
                                : HttpPostForm(holder, service_.Url("/stalled/windows.php"), kDemoBody, response);
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    // Cancellation returns 12017 for both the post and the download, and it is logged under
    // Sendrequest.
    EXPECT_EQ(result, 12017);
    // The server would answer after 60 s and the time-out is 60 s.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(response, "keep");
    EXPECT_FALSE(fs::exists("f.htm"));
    EXPECT_EQ(LogLines(), std::vector<std::string>{"HTTP Sendrequest Error 错误码：12017"});
  }
  // A holder whose token is already stopped fails with the same number, and the request count
  // shows that nothing reached the service.
  const std::size_t sent = service_.Requests().size();
  std::stop_source stop;
  stop.request_stop();
  HttpSessionHolder cancelled(stop.get_token());
  std::string response;
  EXPECT_EQ(HttpPostForm(cancelled, service_.Url("/windows.php"), kDemoBody, response), 12017);
  EXPECT_EQ(service_.Requests().size(), sent);
}

TEST_F(HttpClient, HolderKeepsItsFirstSession) {
  // The session is set up once per holder, with the agent of its first use.
  HttpSessionHolder holder;
  std::string response;
  EXPECT_EQ(HttpPostForm(holder, service_.Url("/windows.php"), kDemoBody, response), 0);
  // The download goes through the session made for the post, so it carries the post's agent
  // instead of kDownloadAgent. /file.htm is served from [pages].
  EXPECT_EQ(HttpDownloadFile(holder, service_.Url("/file.htm"), "f.htm"), 0);
  EXPECT_EQ(test::ReadBytes("f.htm"), "0123456789");
  EXPECT_EQ(test::JsonField(service_.Requests().back(), "User-Agent"), "marevo");
}

}  // namespace
}  // namespace mv::net
