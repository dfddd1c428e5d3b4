// Reading HTTP answers off the wire: header blocks, body framing, chunked
// bodies split anywhere, redirect targets and the proxy bypass list.
#include <gtest/gtest.h>

#include <string>

#include "platform/linux/http_wire.h"

namespace mv::http::wire {
namespace {

// HeadLength gives the offset just past the blank line that ends the head, or 0 while none has
// arrived. ParseHead then checks only that prefix. In the first case the status line is 17 bytes,
// "A: 1\r\n" brings it to 23, and the blank line to 25, which leaves "body" outside. A leading
// blank line ends the head at 2.
TEST(HttpWire, HeadBlocks) {
  struct Case {
    std::string received;
    std::size_t length;  // 0: incomplete
    bool parses;
    unsigned status;
    // The head as kept, with bare line feeds rewritten to CR LF, as the second case shows.
    std::string raw;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nA: 1\r\n\r\nbody", 25, true, 200, "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n"},
      {"HTTP/1.0 404\nA:1\n\n", 18, true, 404, "HTTP/1.0 404\r\nA:1\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nA: 1\r\n", 0, false, 0, ""},
      {"HTTP/1.1 200 OK\r\nA: 1\r\n\r", 0, false, 0, ""},
      {"HTTP/1.1 20 OK\r\n\r\n", 18, false, 0, ""},
      {"HTTP/1.1 2000 OK\r\n\r\n", 20, false, 0, ""},
      {"HTTP/2 200\r\n\r\n", 14, false, 0, ""},
      {"http/1.1 200 OK\r\n\r\n", 19, false, 0, ""},
      {"HTTP/1.1 099 Low\r\n\r\n", 20, false, 0, ""},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", 29, false, 0, ""},
      {"HTTP/1.1 200 OK\r\n: empty name\r\n\r\n", 33, false, 0, ""},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", 32, false, 0, ""},
      {"\r\nHTTP/1.1 200 OK\r\n\r\n", 2, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    std::size_t resume = 0;
    const std::size_t length = HeadLength(c.received, resume);
    EXPECT_EQ(length, c.length);
    if (length == 0) continue;
    ResponseHead head;
    EXPECT_EQ(ParseHead(std::string_view(c.received).substr(0, length), head), c.parses);
    if (!c.parses) continue;
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.raw, c.raw);
  }
}

// Fed a byte at a time, the scan finds the same end as on the whole block.
TEST(HttpWire, HeadLengthResumesWhereItStopped) {
  // resume carries the scan's progress from call to call while each call sees one more byte. The
  // block mixes LF and CR LF endings, and its head ends after 30 bytes, just before "rest".
  const std::string block = "HTTP/1.1 200 OK\r\nA: 1\nB: 2\r\n\r\nrest";
  std::size_t resume = 0;
  std::size_t found = 0;
  for (std::size_t n = 1; n <= block.size() && found == 0; ++n) found = HeadLength(block.substr(0, n), resume);
  EXPECT_EQ(found, block.size() - 4);
}

// Equal duplicate lengths are accepted and differing ones refused. Chunked is chosen over a length
// only when it is the last coding named; otherwise the body runs until close. A HEAD request and
// 204 or 304 answers have no body, whatever the fields say.
TEST(HttpWire, BodyFraming) {
  struct Case {
    const char* name;
    std::string head;
    bool headRequest;
    bool ok;
    BodyKind kind;
    std::uint64_t length;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", false, true, BodyKind::kLength, 12},
      {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length:3\r\n\r\n", false, true,
       BodyKind::kLength, 3},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", false, false,
       BodyKind::kNone, 0},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, false, BodyKind::kNone, 0},
      {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, false,
       BodyKind::kNone, 0},
      {"chunked wins over length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: Chunked\r\n\r\n",
       false, true, BodyKind::kChunked, 0},
      {"chunked last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, true,
       BodyKind::kChunked, 0},
      {"chunked not last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", false, true,
       BodyKind::kUntilClose, 0},
      {"nothing said", "HTTP/1.1 200 OK\r\n\r\n", false, true, BodyKind::kUntilClose, 0},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", true, true, BodyKind::kNone, 0},
      {"204", "HTTP/1.1 204 No Content\r\nContent-Length: 12\r\n\r\n", false, true, BodyKind::kNone, 0},
      {"304", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", false, true, BodyKind::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHead head;
    ASSERT_TRUE(ParseHead(c.head, head));
    Framing f;
    EXPECT_EQ(BodyFraming(head, c.headRequest, f), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.length, c.length);
  }
}

// Names match regardless of case, and the later of two fields wins with its blanks and tab
// trimmed, so the result is "/b" and not "/a". A length that is not a number reads as 0.
TEST(HttpWire, ContentLengthAndFields) {
  ResponseHead head;
  ASSERT_TRUE(ParseHead("HTTP/1.1 200 OK\r\nLocation: /a \r\nlocation:\t/b\r\nContent-Length: x\r\n\r\n", head));
  EXPECT_EQ(FieldValue(head, "LOCATION"), "/b");
  EXPECT_EQ(FieldValue(head, "Server"), std::nullopt);
  EXPECT_EQ(ContentLengthOf(head), 0u);
}

struct Decoded {
  std::string body;
  ChunkState::Step step;
  std::size_t used;
};

// Decodes `wire` offered in two pieces cut at `cut`, as a reader keeping
// unused bytes would.
Decoded DecodeInTwo(const std::string& wire, std::size_t cut) {
  // The first call consumes what it can of the first piece. What it leaves is put before the
  // second piece, as a buffering reader would, and used adds up both calls.
  ChunkState state;
  Decoded d{"", ChunkState::kSize, 0};
  std::string pending = wire.substr(0, cut);
  std::size_t used = DecodeChunked(state, pending, d.body);
  d.used = used;
  pending = pending.substr(used) + wire.substr(cut);
  d.used += DecodeChunked(state, pending, d.body);
  d.step = state.step;
  return d;
}

TEST(HttpWire, ChunkedBodiesSplitAtEveryByte) {
  struct Case {
    const char* name;
    std::string wire;
    ChunkState::Step step;
    std::string body;
    std::size_t used;  // of the whole wire when complete
  };
  // The trailing "NEXT" belongs to whatever follows the body, hence full.size() - 4. Likewise
  // "3\nabc\n0\n\n" is 2+4+2+1 = 9 bytes, and 1F is 31, giving 4+31+2+3+2 = 42. The "10" chunk
  // wants 16 bytes but only 9 follow, so decoding stops in kData.
  const std::string full =
      "5;ext=1;q=\"a\"\r\nhello\r\nA \r\n, chunked!\r\n0\r\nTrailer: x\r\nOther: y\r\n\r\nNEXT";
  const Case cases[] = {
      {"extensions, blanks and trailers", full, ChunkState::kDone, "hello, chunked!", full.size() - 4},
      {"bare LF", "3\nabc\n0\n\n", ChunkState::kDone, "abc", 9},
      {"upper-case hex", "1F\r\n" + std::string(31, 'z') + "\r\n0\r\n\r\n", ChunkState::kDone, std::string(31, 'z'),
       42},
      {"cut inside data", "10\r\nonly part", ChunkState::kData, "only part", 13},
      {"bad size", "zz\r\nab\r\n0\r\n\r\n", ChunkState::kBad, "", 4},
      {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", ChunkState::kBad, "ab", 8},
      {"size beyond 64 bits", "11111111111111111\r\n", ChunkState::kBad, "", 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cut 0 puts everything in the second piece and cut size() everything in the first. Every
    // split must give the same body and step.
    for (std::size_t cut = 0; cut <= c.wire.size(); ++cut) {
      SCOPED_TRACE(cut);
      const Decoded d = DecodeInTwo(c.wire, cut);
      EXPECT_EQ(d.step, c.step);
      EXPECT_EQ(d.body, c.body);
      if (c.step == ChunkState::kDone) {
        EXPECT_EQ(d.used, c.used);
      }
    }
  }
}

TEST(HttpWire, RedirectTargets) {
  const Target base{false, "example.com", 8080, "/dir/page.php?x=1"};
  struct Case {
    std::string location;
    unsigned error;
    std::string url;
  };
  const Case cases[] = {
      {"http://other.org/a", 0, "http://other.org/a"},
      {"HTTPS://other.org:8443/a?b#frag", 0, "https://other.org:8443/a?b"},
      {"https://other.org:443", 0, "https://other.org/"},
      {"//cdn.example.com/x", 0, "http://cdn.example.com/x"},
      {"/root?q=1", 0, "http://example.com:8080/root?q=1"},
      {"next.php", 0, "http://example.com:8080/dir/next.php"},
      {"../up/./here.php", 0, "http://example.com:8080/up/here.php"},
      {"?y=2", 0, "http://example.com:8080/dir/page.php?y=2"},
      {"/a b/ü", 0, "http://example.com:8080/a%20b/%C3%BC"},
      {"http://user:pw@[::1]:81/v6", 0, "http://[::1]:81/v6"},
      {"  /trimmed  ", 0, "http://example.com:8080/trimmed"},
      {"ftp://example.com/f", 12006, ""},
      {"javascript:alert(1)", 12006, ""},
      {"http://", 12005, ""},
      {"http://host:0/", 12005, ""},
      {"http://host:99999/", 12005, ""},
      {"http://host:/", 12005, ""},
      {"http://[::1/", 12005, ""},
      {"", 12005, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    Target out;
    EXPECT_EQ(ResolveLocation(base, c.location, out), c.error);
    if (c.error == 0) {
      EXPECT_EQ(UrlOf(out), c.url);
    }
  }
}

// A lone "*" bypasses every host, but not inside a list. An entry matches its own name, and names
// ending in a dot plus it, ignoring case, so "badexample.com" misses. Addresses match whole, and a
// bracketed IPv6 host matches its bare entry. Items split on commas with blanks trimmed, and an
// empty list bypasses nothing.
TEST(HttpWire, ProxyBypassList) {
  struct Case {
    std::string bypass;
    std::string host;
    bool bypassed;
  };
  const Case cases[] = {
      {"*", "anything.org", true},
      {"example.com", "example.com", true},
      {"example.com", "www.Example.COM", true},
      {".example.com", "www.example.com", true},
      {"example.com", "badexample.com", false},
      {"www.example.com", "example.com", false},
      {"a.org, 127.0.0.1 ,b.org", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.10", false},
      {"::1", "[::1]", true},
      {"a.org,*", "b.org", false},
      {"", "example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bypass + " / " + c.host);
    EXPECT_EQ(BypassesProxy(c.bypass, c.host), c.bypassed);
  }
}

}  // namespace
}  // namespace mv::http::wire
