// The transport's steps against a scripted server on loopback that answers
// exactly the bytes a case gives it, whole or one byte at a time: framing,
// cut-off answers, redirects, time-outs and cancel in every waiting step.
// CTest runs these on the plain path and again through libcurl
// (MV_HTTP_TRANSPORT=curl): both must give the same results.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_transport.h"
#include "test_support.h"
#include "unit/net/service_fixture.h"

namespace mv::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One scripted answer per connection, in order. "{port}" in an answer
// becomes the server's port.
struct Reply {
  // Placeholders "{port}" in these bytes are replaced just before sending, so a Location can name
  // this same server.
  std::string bytes;
  // When set, Serve writes one byte per send with a 1 ms pause, so each read by the client ends at
  // a different byte.
  bool byteByByte = false;
  // Off by default: the server closes right after sending, which is how answers without a length
  // or chunks mark their end.
  bool holdOpen = false;  // keep the connection after the answer until the client closes it
};

// Listens on a loopback port chosen by the kernel and serves replies_ on its own thread, one
// accepted connection per Reply in order; connections beyond the script are never accepted.
class ScriptServer {
 public:
  explicit ScriptServer(std::vector<Reply> replies, bool ipv6 = false) : replies_(std::move(replies)) {
    // SOCK_CLOEXEC keeps the listener out of programs that this test process starts.
    listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A zeroed address leaves the port 0, so bind takes a free port, which getsockname reads back
    // below.
    sockaddr_storage addr{};
    socklen_t size = 0;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      size = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *a;
    }
    // On bind or listen failure the listener is closed and set to -1, so Ok() is false and no
    // serving thread starts.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(listener_, 8) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
    // The port is read from the struct that matches the family.
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    // The thread starts only after port_ is set, because Serve writes port_ into the replies.
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  // The stop request comes first so Serve's 20 ms poll loops see it and return, and the join
  // happens before the listener is closed.
  ~ScriptServer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  bool Ok() const { return listener_ >= 0; }
  std::uint16_t Port() const { return port_; }
  // Each request as it arrived: the header block and the body its length names.
  std::vector<std::string> Requests() const {
    // Locked because the serving thread appends while a test reads; the copy returned needs no
    // lock.
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits for `fd` to be readable, giving up when the server stops.
  static bool Readable(int fd, const std::stop_token& stop) {
    // Polls in 20 ms slices rather than blocking, so a stop request is seen within about 20 ms.
    while (!stop.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // For each Reply it accepts one connection, reads one request, records it, sends the answer,
  // waits for the client's close if asked, then closes; the Reply is a copy, so replacing "{port}"
  // leaves replies_ unchanged.
  void Serve(std::stop_token stop) {
    for (Reply reply : replies_) {
      if (!Readable(listener_, stop)) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept ends serving, and the replies left are never sent.
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string request;
      char buf[4096];
      // Reads until the header block and the body its length names are in; a close or a stop ends
      // the loop early, and what arrived is still recorded.
      while (Readable(fd, stop)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // 0 is the client's close and a negative value an error; either ends reading.
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
        const auto end = request.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::size_t length = 0;
        // Only this exact spelling inside the header block counts; 16 is its length, and
        // "Content-Length: 14\r\n" gives 14 because stoul stops at the '\r'.
        if (const auto cl = request.find("Content-Length: "); cl != std::string::npos && cl < end)
          length = std::stoul(request.substr(cl + 16));
        // Example: "\r\n\r\n" found at 100 with length 14 needs 118 bytes, that is 100, then 4 for
        // the blank line, then 14 of body.
        if (request.size() >= end + 4 + length) break;
      }
      {
        const std::lock_guard lock(mutex_);
        // Recorded even when empty, so a connection that sent nothing still counts as a request.
        requests_.push_back(request);
      }
      // Searches from the start each time, which ends because the port digits never contain
      // "{port}".
      for (auto at = reply.bytes.find("{port}"); at != std::string::npos; at = reply.bytes.find("{port}"))
        reply.bytes.replace(at, 6, std::to_string(port_));
      if (reply.byteByByte) {
        for (const char c : reply.bytes) {
          // Checking between bytes keeps a long byte-by-byte answer from holding up the
          // destructor.
          if (stop.stop_requested()) break;
          (void)::send(fd, &c, 1, MSG_NOSIGNAL);
          std::this_thread::sleep_for(1ms);
        }
      } else {
        (void)::send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
      }
      // Reads and discards whatever the client sends until it closes or the server stops, so the
      // client must find the answer's end from its framing or its own time-out.
      if (reply.holdOpen)
        while (Readable(fd, stop) && ::recv(fd, buf, sizeof buf, 0) > 0) {
        }
      ::close(fd);
    }
  }

  std::vector<Reply> replies_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

// Status, headers and length are filled only once ReceiveResponse succeeds; body keeps what was
// read before any later failure.
struct Outcome {
  std::string step;  // the step that failed, "" when all went well
  // With step "read", a 0 here means ReadData reported success but returned no bytes.
  unsigned error = 0;
  unsigned status = 0;
  std::string rawHeaders;
  std::uint64_t contentLength = 0;
  std::string body;
};

struct Call {
  // The comma operator stores the value and then yields *this, so the setters chain.
  Call& Host(std::string v) { return host = std::move(v), *this; }
  Call& Verb(std::string v) { return verb = std::move(v), *this; }
  Call& Path(std::string v) { return path = std::move(v), *this; }
  Call& Body(std::string v) { return body = std::move(v), *this; }
  Call& Headers(std::string v) { return headers = std::move(v), *this; }
  Call& Limits(Timeouts v) { return timeouts = v, *this; }
  Call& Cancel(std::stop_token v) { return cancel = std::move(v), *this; }

  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string verb = "GET";
  std::string path = "/";
  std::string body;
  std::string headers;
  // Generous defaults, so only cases that lower them can time out.
  Timeouts timeouts{5000, 5000, 5000, 5000};
  // A default std::stop_token has no stop state, so a Call without Cancel is never cancelled.
  std::stop_token cancel;
};

Call To(std::uint16_t port) {
  Call c;
  c.port = port;
  return c;
}

// One request through every step, as the client's handle classes take it.
Outcome Exchange(const Call& c) {
  Outcome o;
  // Stores the failing step and its error and returns the Outcome by copy, with whatever earlier
  // steps filled in.
  auto fail = [&](const char* step, unsigned e) {
    o.step = step;
    o.error = e;
    return o;
  };
  unsigned e = 0;
  // The token is handed to the session, so one cancel reaches every later step on it.
  auto session = OpenSession("marevo", {}, e, c.cancel);
  if (!session) return fail("session", e);
  // Any non-zero error is a failure; the assignment inside the condition keeps e for fail.
  if ((e = session->SetTimeouts(c.timeouts))) return fail("timeouts", e);
  auto connection = session->Connect(c.host, c.port, e);
  if (!connection) return fail("connect", e);
  auto request = connection->OpenRequest(c.verb, c.path, false, e);
  if (!request) return fail("open", e);
  // AddHeaders is called only when the Call has headers.
  if (!c.headers.empty() && (e = request->AddHeaders(c.headers))) return fail("headers", e);
  if ((e = request->Send(c.body))) return fail("send", e);
  if ((e = request->ReceiveResponse())) return fail("receive", e);
  o.status = request->StatusCode();
  o.rawHeaders = request->RawHeaders();
  o.contentLength = request->ContentLength();
  // Asks how much is available and reads exactly that much, until an availability of 0 marks the
  // end of the body.
  while (true) {
    std::size_t available = 0;
    if ((e = request->QueryDataAvailable(available))) return fail("query", e);
    if (available == 0) break;
    std::string chunk(available, '\0');
    std::size_t read = 0;
    if ((e = request->ReadData(chunk.data(), chunk.size(), read))) return fail("read", e);
    // A zero-byte read after a positive availability would loop forever, so it ends the exchange
    // as a read failure with error 0.
    if (read == 0) return fail("read", 0);
    // Only the first `read` bytes of the chunk are kept.
    o.body.append(chunk, 0, read);
  }
  return o;
}

class Transport : public ::testing::Test {
 protected:
  // Entered once per suite; the resolve test skips when this is false.
  static void SetUpTestSuite() { privateNetwork_ = test::EnterPrivateNetwork(); }
  static inline bool privateNetwork_ = false;
};

// Answers that reach the end of their body, each served whole and one byte
// at a time (every read of the client then ends at another byte).
TEST_F(Transport, AnswersAndTheirBodies) {
  struct Case {
    const char* name;
    std::string verb;
    std::string answer;
    unsigned status;
    std::string rawHeaders;
    std::uint64_t contentLength;
    std::string body;
  };
  // Expected results show that raw headers come back with CRLF even when sent with bare LF, that
  // bytes past Content-Length (TRAILING) are not body, that the 100 Continue is skipped, and that
  // contentLength is 0 when no length field is sent.
  const Case cases[] = {
      {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhelloTRAILING", 200,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\n", 5, "hello"},
      {"chunked with extensions and trailers", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=value\r\nhello\r\nA\r\n, chunked!\r\n0;last\r\nX-Trailer: t\r\n\r\n",
       200, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0, "hello, chunked!"},
      {"ended by close", "GET", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil the end", 200,
       "HTTP/1.0 200 OK\r\nServer: x\r\n\r\n", 0, "until the end"},
      {"bare LF line ends", "GET", "HTTP/1.1 404 Not Found\nContent-Length: 2\n\nno", 404,
       "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n", 2, "no"},
      {"interim answer first", "POST", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       200, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", 2, "ok"},
      {"HEAD has no body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 200,
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 100, ""},
      {"204", "GET", "HTTP/1.1 204 No Content\r\n\r\n", 204, "HTTP/1.1 204 No Content\r\n\r\n", 0, ""},
      {"304", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n", 304,
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n", 7, ""},
      {"empty body", "POST", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, ""},
  };
  for (const Case& c : cases) {
    for (const bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", byte by byte" : ", whole"));
      // 204, 304 and HEAD answers are left open: their end is known without a close.
      ScriptServer server({{c.answer, byteByByte, c.status == 204 || c.status == 304 || c.verb == "HEAD"}});
      ASSERT_TRUE(server.Ok());
      // POST cases send a small form so the interim answer follows a real body.
      const Outcome o = Exchange(To(server.Port()).Verb(c.verb).Body(c.verb == "POST" ? "a=1" : ""));
      EXPECT_EQ(o.step, "");
      EXPECT_EQ(o.error, 0u);
      EXPECT_EQ(o.status, c.status);
      EXPECT_EQ(o.rawHeaders, c.rawHeaders);
      EXPECT_EQ(o.contentLength, c.contentLength);
      EXPECT_EQ(o.body, c.body);
    }
  }
}

TEST_F(Transport, BrokenAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    std::string step;
    unsigned error;
  };
  // A close before any byte is a connection error and a cut or foreign header block an invalid
  // response; a body that ends short of its framing shows up only at the query step.
  const Case cases[] = {
      {"closed before any answer", "", "receive", kErrConnectionError},
      {"closed inside the header block", "HTTP/1.1 200 OK\r\nContent-Le", "receive", kErrInvalidServerResponse},
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "query",
       kErrConnectionError},
      {"cut inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nonly part", "query",
       kErrConnectionError},
      {"cut before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", "query",
       kErrConnectionError},
      {"malformed status line", "HTTP/1.1 OK\r\n\r\n", "receive", kErrInvalidServerResponse},
      {"not HTTP at all", "SSH-2.0-x\r\n\r\n", "receive", kErrInvalidServerResponse},
      {"header block beyond the limit",
       "HTTP/1.1 200 OK\r\n" + std::string(300 * 1024, 'x') + "\r\n\r\n", "receive", kErrInvalidServerResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent whole, then the connection closes.
    ScriptServer server({{c.answer}});
    ASSERT_TRUE(server.Ok());
    const Outcome o = Exchange(To(server.Port()));
    EXPECT_EQ(o.step, c.step);
    EXPECT_EQ(o.error, c.error);
  }
}

// What goes on the wire: the request line escaped, the port in Host, the
// form's length, and no Expect or Accept fields; IPv6 literals work.
TEST_F(Transport, RequestAsSent) {
  ScriptServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
  ASSERT_TRUE(server.Ok());
  // The path has a space and a non-ASCII character; the request line expected below shows them
  // percent-encoded as UTF-8 bytes.
  const Outcome o = Exchange(To(server.Port()).Verb("POST").Path("/a b/ü.php?x=1").Body("user=demo&pw=x").Headers("Content-Type: application/x-www-form-urlencoded\r\nX-Extra: 1"));
  ASSERT_EQ(o.step, "");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& r = requests[0];
  EXPECT_EQ(r.substr(0, r.find("\r\n")), "POST /a%20b/%C3%BC.php?x=1 HTTP/1.1");
  EXPECT_NE(r.find("\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"), std::string::npos);
  EXPECT_NE(r.find("\r\nUser-Agent: marevo\r\n"), std::string::npos);
  // 14 is the length of "user=demo&pw=x".
  EXPECT_NE(r.find("\r\nContent-Length: 14\r\n"), std::string::npos);
  EXPECT_NE(r.find("\r\nX-Extra: 1\r\n"), std::string::npos);
  EXPECT_EQ(r.find("Expect:"), std::string::npos);
  EXPECT_EQ(r.find("Accept:"), std::string::npos);
  // 18 is the 4 bytes of the blank line plus the 14 of the body, so the body follows the header
  // block directly.
  EXPECT_EQ(r.substr(r.size() - 18), "\r\n\r\nuser=demo&pw=x");

  ScriptServer v6({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6"}}, true);
  // Skipping here still keeps the IPv4 checks above.
  if (!v6.Ok()) GTEST_SKIP() << "no IPv6 loopback";
  const Outcome o6 = Exchange(To(v6.Port()).Host("[::1]"));
  EXPECT_EQ(o6.error, 0u);
  EXPECT_EQ(o6.body, "v6");
  ASSERT_EQ(v6.Requests().size(), 1u);
  // Host carries the bracketed literal and the port.
  EXPECT_NE(v6.Requests()[0].find("\r\nHost: [::1]:" + std::to_string(v6.Port()) + "\r\n"), std::string::npos);
}

// A chain of redirects on the same server: 302 turns the POST into a GET
// without its body, 307 keeps the method; eleven in a row are too many.
TEST_F(Transport, Redirects) {
  // One reply per connection: a relative Location with a query, an absolute URL naming this server
  // through "{port}", a bare "fourth" taken against "/third", then the final answer; the 301 has
  // no length and ends by close.
  ScriptServer chain({
      {"HTTP/1.1 302 Found\r\nLocation: /second?x=1\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:{port}/third\r\nContent-Length: 3\r\n\r\nabc"},
      {"HTTP/1.1 301 Moved\r\nLocation: fourth\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"},
  });
  ASSERT_TRUE(chain.Ok());
  const Outcome o = Exchange(To(chain.Port()).Verb("POST").Path("/first").Body("k=v"));
  EXPECT_EQ(o.step, "");
  EXPECT_EQ(o.status, 200u);
  EXPECT_EQ(o.rawHeaders, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(o.body, "done");
  const auto r = chain.Requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].substr(0, r[0].find("\r\n")), "POST /first HTTP/1.1");
  // After the 302 the method is GET and the form is gone.
  EXPECT_EQ(r[1].substr(0, r[1].find("\r\n")), "GET /second?x=1 HTTP/1.1");
  EXPECT_EQ(r[1].find("k=v"), std::string::npos);
  // The 307 follows a GET, so the third request keeps GET.
  EXPECT_EQ(r[2].substr(0, r[2].find("\r\n")), "GET /third HTTP/1.1");
  // "fourth" taken against "/third" gives "/fourth".
  EXPECT_EQ(r[3].substr(0, r[3].find("\r\n")), "GET /fourth HTTP/1.1");

  // 307 and 308 repeat the POST with its body.
  ScriptServer keep({{"HTTP/1.1 308 Permanent Redirect\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"},
                     {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
  const Outcome k = Exchange(To(keep.Port()).Verb("POST").Path("/p").Body("k=v"));
  EXPECT_EQ(k.body, "ok");
  ASSERT_EQ(keep.Requests().size(), 2u);
  EXPECT_EQ(keep.Requests()[1].substr(0, 20), "POST /again HTTP/1.1");
  // The last 3 bytes are the form sent again.
  EXPECT_EQ(keep.Requests()[1].substr(keep.Requests()[1].size() - 3), "k=v");

  // Twelve identical 302 answers; the client stops after 11 requests, so the twelfth reply is
  // never sent.
  std::vector<Reply> loop(12, Reply{"HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n"});
  ScriptServer endless(loop);
  const Outcome e = Exchange(To(endless.Port()).Path("/loop"));
  EXPECT_EQ(e.step, "receive");
  EXPECT_EQ(e.error, kErrRedirectFailed);
  EXPECT_EQ(endless.Requests().size(), 11u);
}

// A redirect to https goes on over TLS to the same answer as a request made
// there directly.
TEST_F(Transport, RedirectToHttps) {
  // A self-signed certificate serves the TLS service process, and SSL_CERT_FILE points the
  // client's verification at that same file.
  test::TempDir dir;
  ASSERT_TRUE(test::MakeSelfSignedCertificate(dir.path()));
  const std::string cert = (dir.path() / "cert.pem").string();
  test::ServiceProcess tls("[pages]\n/page.htm=secure page\n",
                           {"--tls-cert", cert, "--tls-key", (dir.path() / "key.pem").string()});
  test::ScopedEnv ca("SSL_CERT_FILE", cert.c_str());
  ScriptServer plain({{"HTTP/1.1 301 Moved\r\nLocation: https://" + tls.Url("/page.htm") + "\r\n\r\n"}});
  const Outcome o = Exchange(To(plain.Port()).Path("/page.htm"));
  EXPECT_EQ(o.step, "");
  EXPECT_EQ(o.status, 200u);
  EXPECT_EQ(o.body, "secure page");
  ASSERT_EQ(tls.Requests().size(), 1u);
  // Exactly one request reached the TLS side, for the redirected path.
  EXPECT_EQ(test::JsonField(tls.Requests()[0], "path"), "/page.htm");
}

// A listener that never accepts. With `fillers` connections queued its
// accept queue is full and a further connect hangs in SYN-SENT; without, a
// connect succeeds and what is sent stays unread.
class FullListener {
 public:
  // Listens with a backlog of 0 and never calls accept.
  explicit FullListener(int fillers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), size);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    // Non-blocking connects queue fillers without waiting, and their results are ignored; the 50
    // ms sleep below lets their handshakes settle before a case connects.
    for (int i = 0; i < fillers; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(50ms);
  }
  ~FullListener() {
    for (const int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// Each waiting step ends with its time-out (12002), and at once with 12017
// when the owner cancels, whatever the time-out.
TEST_F(Transport, TimeoutsAndCancelWhileConnectingAndReading) {
  // Each server here answers two exchanges per case: one for the time-out, one for the cancel.
  FullListener full(4);
  FullListener deaf(0);
  // Empty replies held open: the request is read, nothing is sent, and the connection stays up.
  ScriptServer silent({{"", false, true}, {"", false, true}});
  ScriptServer halfway({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome", false, true},
                        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome", false, true}});
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string step;
    std::size_t body;  // a form this large fills every buffer on the way
  };
  // The expected steps show that a hang while connecting or sending is reported by
  // ReceiveResponse, not by Connect or Send.
  const Case cases[] = {
      {"connecting", full.Port(), "receive", 0},
      {"sending a form nobody reads", deaf.Port(), "receive", 32u << 20},
      {"waiting for the answer", silent.Port(), "receive", 0},
      {"reading the body", halfway.Port(), "query", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 32u << 20 is 32 MiB of 'f'; a non-empty body makes the case a POST.
    const std::string body(c.body, 'f');
    const std::string verb = c.body ? "POST" : "GET";
    {
      const auto start = Clock::now();
      // 300 for every limit; the 5 s bound shows the wait ended with this time-out and not a
      // longer one.
      const Outcome o = Exchange(To(c.port).Verb(verb).Body(body).Limits({300, 300, 300, 300}));
      EXPECT_EQ(o.step, c.step);
      EXPECT_EQ(o.error, kErrTimeout);
      EXPECT_LT(Clock::now() - start, 5s);
    }
    // Limits of 60000 and a cancel after 200 ms: the cancelled error well under 5 s shows the
    // cancel cut the wait short; the canceller joins at the end of each iteration.
    std::stop_source stop;
    std::jthread canceller([&stop] {
      std::this_thread::sleep_for(200ms);
      stop.request_stop();
    });
    const auto start = Clock::now();
    const Outcome o =
        Exchange(To(c.port).Verb(verb).Body(body).Limits({60000, 60000, 60000, 60000}).Cancel(stop.get_token()));
    EXPECT_EQ(o.step, c.step);
    EXPECT_EQ(o.error, kErrOperationCancelled);
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

// A name server that never answers: the look-up cannot be interrupted, yet
// the request ends with its resolve time-out, or at once when cancelled. It
// runs in a copy of this program with its own mount namespace, so that
// resolv.conf can point at a silent port of the private network.
[[noreturn]] void Finish(bool ok, const std::string& why) {
  // Exit code 0 when ok, else 1 after writing why to stderr, where EXPECT_EXIT shows it.
  if (!ok) std::fprintf(stderr, "failed: %s\n", why.c_str());
  std::exit(ok ? 0 : 1);
}

[[noreturn]] void LookupThatNeverEnds(bool cancel) {
  test::TempDir dir;
  test::WriteBytes(dir.path() / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  // unshare gives this copy its own mount namespace, the recursive private remount keeps later
  // mounts out of the parent's view, and the bind mount puts the temporary file over
  // /etc/resolv.conf.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount((dir.path() / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    Finish(false, "mount namespace");
  // Bound to port 53 but never read: queries arrive and get no answer.
  const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(53);
  if (::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Finish(false, "silent name server");
  std::stop_source stop;
  std::jthread canceller;
  // Port 80 is never reached because the name never resolves.
  Call call = To(80).Host("never.example");
  if (cancel) {
    call.timeouts = {60000, 60000, 60000, 60000};
    call.cancel = stop.get_token();
    canceller = std::jthread([&stop] {
      std::this_thread::sleep_for(200ms);
      stop.request_stop();
    });
  } else {
    call.timeouts = {300, 300, 300, 300};
  }
  const auto start = Clock::now();
  const Outcome o = Exchange(call);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  const unsigned expected = cancel ? kErrOperationCancelled : kErrTimeout;
  // The look-up thread is still waiting for its answer: leave without it.
  std::fflush(stderr);
  if (o.step == "receive" && o.error == expected && took < 5000) std::_Exit(0);
  Finish(false, o.step + " " + std::to_string(o.error) + " after " + std::to_string(took) + " ms");
}

TEST_F(Transport, TimeoutAndCancelWhileResolving) {
  if (!privateNetwork_) GTEST_SKIP() << "needs root for a private network namespace";
  // The threadsafe style runs each EXPECT_EXIT body in a fresh copy of the program, so the
  // namespace and bind mount stay in that copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "time-out");
    EXPECT_EXIT(LookupThatNeverEnds(cancel), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace mv::http
