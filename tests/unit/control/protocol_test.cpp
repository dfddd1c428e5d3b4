// The control protocol's codec: what each side accepts, what it refuses
// and why, the exact wire form, and the line splitter.
#include "control/protocol.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace mv::control {

// Messages show up in failures as their wire lines.
void PrintTo(const Refused& r, std::ostream* os) {
  *os << "refused verb=" << r.verb << " reason=" << ReasonWord(r.reason);
}
// gtest finds this PrintTo by argument-dependent lookup when it prints a value in a failure
// message. An accepted request prints as its encoded wire line, and a refusal prints through the
// Refused printer above, so a failed comparison shows readable text instead of raw bytes.
void PrintTo(const std::variant<Request, Refused>& v, std::ostream* os) {
  if (const auto* r = std::get_if<Request>(&v)) *os << Encode(*r);
  else PrintTo(std::get<Refused>(v), os);
}
// Works like the request printer. A refused event is itself an Event alternative, so it prints
// through Encode as a wire line. The outer Refused, meaning the parser rejected the line, prints
// through the printer above.
void PrintTo(const std::variant<Event, Refused>& v, std::ostream* os) {
  if (const auto* e = std::get_if<Event>(&v)) *os << Encode(*e);
  else PrintTo(std::get<Refused>(v), os);
}

namespace {

using namespace std::string_literals;
using R = RefusalReason;

// A good connect request with one value replaced.
std::string ConnectWith(const std::string& key, const std::string& value) {
  // The baseline is a connect line that AcceptedRequests shows to be valid as it stands: type 4
  // with a port. Password is the last key, so a value put in its place may run on into extra keys.
  std::string line = "connect type=4 route=0 address=10.0.0.1 port=1194 region=0 user=alice password=secret";
  // The search includes the leading space and the '=', so only a whole key matches. The value
  // starts just after them: for "port", " port=" is found at p, and the value starts at p + 4 + 2.
  // Callers pass only keys that the baseline contains.
  const auto at = line.find(" " + key + "=") + key.size() + 2;
  // For the last key (password), no space follows, so the replacement runs to the end of the line.
  // A value with spaces in it, such as "p reconnect=2", adds keys rather than being cut.
  const auto end = line.find(' ', at);
  return line.replace(at, end == std::string::npos ? std::string::npos : end - at, value);
}

// A connect without the tunnel's own settings: they take their defaults.
Connect Plain(int type, int route, std::string address, std::string port, int region, std::string user,
              std::string password) {
  // Only the seven fields every connect carries are set, and the tunnel settings keep Connect's
  // defaults. A parsed line that omits reconnect, interval, guard and lan must equal this.
  // WireForm shows these defaults encode as reconnect=1 interval=5 lan=1 with no guard key.
  Connect c;
  c.type = type;
  c.route = route;
  c.address = std::move(address);
  c.port = std::move(port);
  c.region = region;
  c.user = std::move(user);
  c.password = std::move(password);
  return c;
}

// The other State fields keep their defaults. A line carrying only phase and owner must parse to
// exactly this. State{} itself equals "state phase=idle owner=none".
State StateOf(Phase phase, Owner owner) {
  State state;
  state.phase = phase;
  state.owner = owner;
  return state;
}

// Builds n distinct dotted addresses separated by commas, with none before the first and none
// after the last. Item i becomes 10.0.(i/256).(i%256): for example, i = 257 gives 10.0.1.1. Every
// item stays a valid address while n is at most 65536.
std::string AddressList(std::size_t n) {
  std::string list;
  for (std::size_t i = 0; i < n; ++i)
    list += (i ? ",10.0." : "10.0.") + std::to_string(i / 256) + "." + std::to_string(i % 256);
  return list;
}

// Each line must come back as exactly this Refused, with the verb echoed and the one reason
// expected. A line whose verb can be read still echoes it even when a later fault makes it a bad
// line, as "hello  version=1" does. When the verb can't be read, the echo is empty, and so is a
// 40-letter word too long to be a verb. Length wins over other faults: "hello version=1" padded
// with kMaxLine spaces is too-long, not bad-line. Only one trailing LF or CR LF is stripped, so
// "\n\n" and "\r\r\n" leave a bad line.
TEST(ControlParse, RefusedRequests) {
  const struct Case {
    std::string line;
    std::string verb;
    R reason;
  } cases[] = {
      // Not a message at all.
      {"", "", R::kBadLine},
      {" hello version=1", "", R::kBadLine},
      {"Hello version=1", "", R::kBadLine},
      {"9hello", "", R::kBadLine},
      {"hello  version=1", "hello", R::kBadLine},
      {"hello version=1 ", "hello", R::kBadLine},
      {"hello\tversion=1", "", R::kBadLine},
      {"hello version", "hello", R::kBadLine},
      {"hello Version=1", "hello", R::kBadLine},
      {"hello =1", "hello", R::kBadLine},
      {"hello version=1\n\n", "hello", R::kBadLine},
      {"hello version=1\r\r\n", "hello", R::kBadLine},
      {ConnectWith("user", "a%2"), "connect", R::kBadLine},
      {ConnectWith("user", "a%"), "connect", R::kBadLine},
      {ConnectWith("user", "a%G0"), "connect", R::kBadLine},
      {ConnectWith("user", "a/b"), "connect", R::kBadLine},
      {ConnectWith("user", "a=b"), "connect", R::kBadLine},
      {ConnectWith("user", "a\x01"), "connect", R::kBadLine},
      {ConnectWith("user", "caf\xC3\xA9"), "connect", R::kBadLine},  // raw UTF-8 must be escaped
      // Words, keys and their number.
      {"frobnicate", "frobnicate", R::kUnknownVerb},
      {"connected framed-ip=", "connected", R::kUnknownVerb},  // an event is no request
      {std::string(40, 'a'), "", R::kUnknownVerb},             // too long to be one: not echoed
      {"disconnect now=1", "disconnect", R::kUnknownKey},
      {"hello version=1 extra=", "hello", R::kUnknownKey},
      {"hello version=1 version=1", "hello", R::kRepeatedKey},
      {ConnectWith("type", "4 type=4"), "connect", R::kRepeatedKey},
      {"hello", "hello", R::kMissingKey},
      {"set-ipsec", "set-ipsec", R::kMissingKey},
      {"probe id=1", "probe", R::kMissingKey},
      {"connect type=4 route=0 address=10.0.0.1 port=1194 region=0 user=alice", "connect", R::kMissingKey},
      // Integers.
      {"hello version=0", "hello", R::kBadValue},
      {"hello version=-1", "hello", R::kBadValue},
      {"hello version=%2B1", "hello", R::kBadValue},
      {"hello version=01", "hello", R::kBadValue},
      {"hello version=1x", "hello", R::kBadValue},
      {"hello version=", "hello", R::kBadValue},
      {"hello version=%201", "hello", R::kBadValue},
      {"hello version=99999999999", "hello", R::kBadValue},
      {ConnectWith("type", "0"), "connect", R::kBadValue},
      {ConnectWith("type", "2"), "connect", R::kBadValue},
      {ConnectWith("type", "6"), "connect", R::kBadValue},
      {ConnectWith("route", "3"), "connect", R::kBadValue},
      {ConnectWith("route", "-1"), "connect", R::kBadValue},
      {ConnectWith("route", "-0"), "connect", R::kBadValue},
      {ConnectWith("region", "8"), "connect", R::kBadValue},
      // Addresses.
      {ConnectWith("address", ""), "connect", R::kBadValue},
      {ConnectWith("address", "256.0.0.1"), "connect", R::kBadValue},
      {ConnectWith("address", "10.0.1"), "connect", R::kBadValue},
      {ConnectWith("address", "10.0.0.1.5"), "connect", R::kBadValue},
      {ConnectWith("address", "010.0.0.1"), "connect", R::kBadValue},
      {ConnectWith("address", "10.0.0.1%20"), "connect", R::kBadValue},
      {ConnectWith("address", "10.0.0.1%00"), "connect", R::kBadValue},
      {ConnectWith("address", "vpn.example"), "connect", R::kBadValue},
      {ConnectWith("address", "10.0.0.1,10.0.0.2"), "connect", R::kBadValue},
      // Ports: OpenVPN's in range and plain; the dial-up types take none.
      {ConnectWith("port", ""), "connect", R::kBadValue},
      {ConnectWith("port", "0"), "connect", R::kBadValue},
      {ConnectWith("port", "65536"), "connect", R::kBadValue},
      {ConnectWith("port", "01194"), "connect", R::kBadValue},
      {ConnectWith("port", "1194%0A"), "connect", R::kBadValue},
      {ConnectWith("type", "1"), "connect", R::kBadValue},  // a dial-up type with a port
      // Credentials: no control characters, bounded.
      {ConnectWith("user", "a%00b"), "connect", R::kBadValue},
      {ConnectWith("user", "a%0A"), "connect", R::kBadValue},
      {ConnectWith("user", "a%0D"), "connect", R::kBadValue},
      {ConnectWith("password", "a%09b"), "connect", R::kBadValue},
      {ConnectWith("password", "%1F"), "connect", R::kBadValue},
      {ConnectWith("password", "%7F"), "connect", R::kBadValue},
      {ConnectWith("password", std::string(kMaxCredential + 1, 'p')), "connect", R::kBadValue},
      {ConnectWith("user", "a,b"), "connect", R::kBadValue},  // a raw comma only separates list items
      // The others.
      {"set-ipsec use=2", "set-ipsec", R::kBadValue},
      {"set-ipsec use=", "set-ipsec", R::kBadValue},
      {"probe id=-1 addresses=10.0.0.1", "probe", R::kBadValue},
      {"probe id=4294967296 addresses=10.0.0.1", "probe", R::kBadValue},
      {"probe id=1 tries=0 addresses=10.0.0.1", "probe", R::kBadValue},
      {"probe id=1 tries=11 addresses=10.0.0.1", "probe", R::kBadValue},
      {"probe id=1 timeout=0 addresses=10.0.0.1", "probe", R::kBadValue},
      {"probe id=1 timeout=10001 addresses=10.0.0.1", "probe", R::kBadValue},
      {"probe id=1 addresses=", "probe", R::kBadValue},
      {"probe id=1 addresses=10.0.0.1,", "probe", R::kBadValue},
      {"probe id=1 addresses=,10.0.0.1", "probe", R::kBadValue},
      {"probe id=1 addresses=10.0.0.1,,10.0.0.2", "probe", R::kBadValue},
      {"probe id=1 addresses=10.0.0.1%2C10.0.0.2", "probe", R::kBadValue},
      {"probe id=1 addresses=" + AddressList(kMaxProbeAddresses + 1), "probe", R::kBadValue},
      // The tunnel's own settings, when given.
      {ConnectWith("password", "p reconnect=2"), "connect", R::kBadValue},
      {ConnectWith("password", "p reconnect="), "connect", R::kBadValue},
      {ConnectWith("password", "p interval=0"), "connect", R::kBadValue},
      {ConnectWith("password", "p interval=3601"), "connect", R::kBadValue},
      {ConnectWith("password", "p guard=yes"), "connect", R::kBadValue},
      {ConnectWith("password", "p guard="), "connect", R::kBadValue},
      {ConnectWith("password", "p lan=-1"), "connect", R::kBadValue},
      {ConnectWith("password", "p lan=1 lan=1"), "connect", R::kRepeatedKey},
      // Length: the limit counts the line feed.
      {"log line=" + std::string(kMaxLine - 9, 'x'), "log", R::kTooLong},
      {"hello version=1" + std::string(kMaxLine, ' '), "hello", R::kTooLong},
  };
  // Some lines are about kMaxLine bytes long, so the trace keeps only their first 120 bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 120));
    const auto parsed = ParseRequest(c.line);
    // Comparing the whole variant fails the case on an acceptance, a different echoed verb or a
    // different reason alike.
    EXPECT_EQ(parsed, (std::variant<Request, Refused>(Refused{c.verb, c.reason})));
  }
}

// These cover boundaries that pair with the refusals. A user of exactly kMaxCredential bytes
// passes, where one byte more is refused. An empty port passes for types 1 and 3. Empty
// credentials pass. Percent escapes decode in either letter case, into raw bytes even when those
// are not valid UTF-8, such as %FF%80. Keys may come in any order.
TEST(ControlParse, AcceptedRequests) {
  const std::string longest(kMaxCredential, 'u');
  const struct Case {
    std::string line;
    Request expected;
  } cases[] = {
      {"hello version=1", Hello{1}},
      {"hello version=7\n", Hello{7}},  // answered with `version` by the service, not here
      {"hello version=1\r\n", Hello{1}},
      {"connect type=4 route=1 address=10.0.0.1 port=1194 region=7 user=alice password=secret",
       Plain(4, 1, "10.0.0.1", "1194", 7, "alice", "secret")},
      {"connect password=p region=0 user=u port= address=0.0.0.0 route=2 type=3",  // any order
       Plain(3, 2, "0.0.0.0", "", 0, "u", "p")},
      {"connect type=5 route=0 address=255.255.255.255 port=65535 region=0 user= password=",
       Plain(5, 0, "255.255.255.255", "65535", 0, "", "")},
      {"connect type=1 route=0 address=1.2.3.4 port= region=0 user=%e5%90%8d%20x password=%C3%A9%2C%25%3D",
       Plain(1, 0, "1.2.3.4", "", 0, "\xE5\x90\x8D x", "\xC3\xA9,%=")},
      {"connect type=4 route=0 address=1.2.3.4 port=1 region=0 user=" + longest + " password=%FF%80",
       Plain(4, 0, "1.2.3.4", "1", 0, longest, "\xFF\x80")},
      // Without the tunnel's settings a peer gets the defaults (above);
      // with them, what it asks for.
      {"connect type=4 route=0 address=1.2.3.4 port=1 region=0 user=u password=p reconnect=0 interval=3600 "
       "guard=0 lan=0",
       Connect{4, 0, "1.2.3.4", "1", 0, "u", "p", false, 3600, false, false}},
      {"connect type=1 route=0 address=1.2.3.4 port= region=0 user=u password=p guard=1 interval=1",
       Connect{1, 0, "1.2.3.4", "", 0, "u", "p", true, 1, true, true}},
      {"disconnect", Disconnect{}},
      {"remove-tap", RemoveTap{}},
      {"set-ipsec use=1", SetIpsec{true}},
      {"set-ipsec use=0", SetIpsec{false}},
      {"flush-dns", FlushDns{}},
      {"detach", Detach{}},
      {"probe id=3 addresses=10.0.0.1", Probe{3, 5, 1000, {"10.0.0.1"}}},
      {"probe id=4294967295 tries=10 timeout=10000 addresses=10.0.0.1,10.0.0.2",
       Probe{4294967295u, 10, 10000, {"10.0.0.1", "10.0.0.2"}}},
      {"probe id=0 tries=1 timeout=1 addresses=%31.2.3.4", Probe{0, 1, 1, {"1.2.3.4"}}},
  };
  // Each line must parse to exactly the expected request, tunnel defaults included.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseRequest(c.line), (std::variant<Request, Refused>(c.expected)));
  }

  // The most addresses one request may carry, on a line of its own size.
  const auto most = ParseRequest("probe id=1 addresses=" + AddressList(kMaxProbeAddresses));
  // The address limit must fit within one line. ASSERT stops the test here, so the std::get calls
  // below never run on a refusal and throw.
  ASSERT_TRUE(std::holds_alternative<Request>(most));
  // std::get<Probe> would throw if some other request kind came back, so this also checks the
  // kind.
  EXPECT_EQ(std::get<Probe>(std::get<Request>(most)).addresses.size(), kMaxProbeAddresses);
  // The longest line there may be.
  const auto longestLine = ParseEvent("log line=" + std::string(kMaxLine - 10, 'x') + "\r\n");
  // "log line=" is 9 bytes, so the content is kMaxLine - 1 bytes, and with its line feed it makes
  // exactly kMaxLine. The CR before it is not counted. Compare the refused log line above: its
  // content alone is kMaxLine bytes, and the line feed takes it over the limit.
  ASSERT_TRUE(std::holds_alternative<Event>(longestLine));
}

// There are two kinds of refusal here. Event{Refused{...}} is a refused event that arrived intact,
// while a bare Refused means ParseEvent rejected the line. Optional keys that are absent take
// defaults: zeros, empty text, ipsec off and byte counts unset. A byte count of 0 stays set rather
// than becoming nullopt. 18446744073709551615 (2^64 - 1) is accepted, and one more is refused.
TEST(ControlParse, Events) {
  using E = std::variant<Event, Refused>;
  // Expected values are the variant itself, so each case states whether it is accepted or refused.
  const struct Case {
    std::string line;
    E expected;
  } cases[] = {
      // Every word of every enum (a refusal sent as an event is an Event).
      {"state phase=idle owner=none", State{}},
      {"state phase=connecting owner=you", StateOf(Phase::kConnecting, Owner::kYou)},
      {"state phase=connected owner=other", StateOf(Phase::kConnected, Owner::kOther)},
      {"state phase=disconnecting owner=none", StateOf(Phase::kDisconnecting, Owner::kNone)},
      {"state phase=reconnecting owner=you", StateOf(Phase::kReconnecting, Owner::kYou)},
      {"state phase=held owner=other", StateOf(Phase::kHeld, Owner::kOther)},
      {"reconnecting automatic=1", Reconnecting{true}},
      {"reconnecting automatic=0", Reconnecting{false}},
      {"disconnected reason=user", Disconnected{DownReason::kUser}},
      {"disconnected reason=dropped", Disconnected{DownReason::kDropped}},
      {"disconnected reason=error", Disconnected{DownReason::kError}},
      {"tap-removed result=none", TapRemoved{TapRemoval::kNothingInstalled}},
      {"tap-removed result=removed", TapRemoved{TapRemoval::kRemoved}},
      {"tap-removed result=failed", TapRemoved{TapRemoval::kFailed}},
      {"tap-removed result=not-run", TapRemoved{TapRemoval::kNotRun}},
      {"refused verb= reason=bad-line", Event{Refused{"", R::kBadLine}}},
      {"refused verb=x reason=too-long", Event{Refused{"x", R::kTooLong}}},
      {"refused verb=x reason=unknown-verb", Event{Refused{"x", R::kUnknownVerb}}},
      {"refused verb=x reason=unknown-key", Event{Refused{"x", R::kUnknownKey}}},
      {"refused verb=x reason=repeated-key", Event{Refused{"x", R::kRepeatedKey}}},
      {"refused verb=x reason=missing-key", Event{Refused{"x", R::kMissingKey}}},
      {"refused verb=x reason=bad-value", Event{Refused{"x", R::kBadValue}}},
      {"refused verb=hello reason=version", Event{Refused{"hello", R::kVersion}}},
      {"refused verb=disconnect reason=not-allowed", Event{Refused{"disconnect", R::kNotAllowed}}},
      {"refused verb=connect reason=busy", Event{Refused{"connect", R::kBusy}}},
      {"refused verb=flush-dns reason=failed", Event{Refused{"flush-dns", R::kFailed}}},
      // Optional values and their defaults.
      {"state phase=connected owner=you type=4 route=1 address=10.0.0.1 port=1194 region=3 framed-ip=10.8.0.6 "
       "since=1700000000 ipsec=1",
       State{Phase::kConnected, Owner::kYou, 4, 1, "10.0.0.1", "1194", 3, "10.8.0.6", 1700000000, true, {}, {}}},
      {"state owner=none phase=idle ipsec=1", State{Phase::kIdle, Owner::kNone, 0, 0, "", "", 0, "", 0, true, {}, {}}},
      // Byte counts are there or not; a count of 0 is a count.
      {"state phase=connected owner=you bytes-in=0 bytes-out=18446744073709551615",
       State{Phase::kConnected, Owner::kYou, 0, 0, "", "", 0, "", 0, false, 0u, 18446744073709551615u}},
      {"state phase=connected owner=you bytes-out=7",
       State{Phase::kConnected, Owner::kYou, 0, 0, "", "", 0, "", 0, false, std::nullopt, 7u}},
      {"status key=str_connecting", Status{{"str_connecting", "", 0}}},
      {"connect-failed key=msg_dial arg=%23 code=-691", ConnectFailed{{"msg_dial", "#", -691}}},
      {"notice key=Fixed%20text arg=", Notice{{"Fixed text", "", 0}}},
      {"connected framed-ip=", Connected{""}},
      {"connected framed-ip=10.8.0.6", Connected{"10.8.0.6"}},
      {"probe-result id=2 index=4294967295 rtt=1500,-,0,4294967295",
       ProbeResult{2, 4294967295u, {1500u, std::nullopt, 0u, 4294967295u}}},
      {"probe-done id=2 error=-13", ProbeDone{2, -13}},
      {"log line=", LogLine{""}},
      {"dns-flushed code=0", DnsFlushed{0}},
      // Refused.
      {"hello version=1", Refused{"hello", R::kUnknownVerb}},  // a request is no event
      {"state phase=idle", Refused{"state", R::kMissingKey}},
      {"state phase=asleep owner=none", Refused{"state", R::kBadValue}},
      {"state phase=idle owner=me", Refused{"state", R::kBadValue}},
      {"state phase=idle owner=none type=2", Refused{"state", R::kBadValue}},
      {"state phase=idle owner=none port=0", Refused{"state", R::kBadValue}},
      {"state phase=idle owner=none since=-1", Refused{"state", R::kBadValue}},
      {"state phase=idle owner=none framed-ip=10.8.0", Refused{"state", R::kBadValue}},
      {"state phase=idle owner=none ipsec=yes", Refused{"state", R::kBadValue}},
      {"state phase=idle owner=none bytes-in=-1", Refused{"state", R::kBadValue}},
      {"state phase=idle owner=none bytes-in=18446744073709551616", Refused{"state", R::kBadValue}},
      {"state phase=idle owner=none bytes-out=", Refused{"state", R::kBadValue}},
      {"state phase=idle owner=none bytes-in=1 bytes-in=2", Refused{"state", R::kRepeatedKey}},
      {"status arg=x", Refused{"status", R::kMissingKey}},
      {"status key=", Refused{"status", R::kBadValue}},
      {"notice key=x code=1.5", Refused{"notice", R::kBadValue}},
      {"connected", Refused{"connected", R::kMissingKey}},
      {"connected framed-ip=1.2.3", Refused{"connected", R::kBadValue}},
      {"disconnected reason=crash", Refused{"disconnected", R::kBadValue}},
      {"tap-removed result=ok", Refused{"tap-removed", R::kBadValue}},
      {"probe-result id=1 index=0 rtt=", Refused{"probe-result", R::kBadValue}},
      {"probe-result id=1 index=0 rtt=1,x", Refused{"probe-result", R::kBadValue}},
      {"probe-result id=1 index=0 rtt=-1", Refused{"probe-result", R::kBadValue}},
      {"probe-result id=1 index=0 rtt=1,-,", Refused{"probe-result", R::kBadValue}},
      {"probe-result id=1 index=0 rtt=1,1,1,1,1,1,1,1,1,1,1", Refused{"probe-result", R::kBadValue}},
      {"probe-done id=1", Refused{"probe-done", R::kMissingKey}},
      {"refused verb=Hello reason=busy", Refused{"refused", R::kBadValue}},
      {"refused verb=hello reason=nope", Refused{"refused", R::kBadValue}},
      {"log line=a line=b", Refused{"log", R::kRepeatedKey}},
      {"reconnecting", Refused{"reconnecting", R::kMissingKey}},
      {"reconnecting automatic=2", Refused{"reconnecting", R::kBadValue}},
  };
  // SCOPED_TRACE names the failing line, because every case shares this one EXPECT.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseEvent(c.line), c.expected);
  }
}

// Text with everything the escaping must carry.
const std::string kAwkward = "a b=c%d,e\"\\/\t\r\n\x7F\xC3\xA9\xE5\xAF\x86" "\0end"s;

// Between them, the samples give each request kind. The user holds ",", "=" and "%", which all
// need escaping. The password mixes 2- and 3-byte UTF-8 with a literal "%25", which must come back
// as the three characters and not as "%". Explicit tunnel settings appear with both boolean
// values.
std::vector<Request> SampleRequests() {
  return {Hello{1},
          Hello{2},
          Plain(4, 1, "10.0.0.1", "1194", 7, "user name,=%", "p\xC3\xA4ss w\xC3\xB6rd \xE5\xAF\x86%25"),
          Plain(3, 0, "10.0.0.2", "", 0, "", ""),
          Connect{5, 2, "10.0.0.3", "443", 1, "u", "p", false, 60, false, false},
          Connect{4, 0, "10.0.0.3", "53", 1, "u", "p", true, 5, true, true},
          Disconnect{},
          RemoveTap{},
          SetIpsec{true},
          FlushDns{},
          Probe{7, 3, 250, {"10.0.0.1", "192.168.1.255", "0.0.0.0"}},
          Detach{}};
}

// The samples include states with and without the optional fields. One state has a byte count of
// 0, which must survive as set. kAwkward appears both as a Status arg and as a log line. A probe
// result has a missing middle time, and some codes are negative.
std::vector<Event> SampleEvents() {
  return {State{},
          State{Phase::kConnected, Owner::kYou, 5, 2, "10.0.0.1", "443", 6, "10.8.0.6", 1700000000, true, {}, {}},
          State{Phase::kReconnecting, Owner::kYou, 4, 0, "10.0.0.1", "1194", 1, "", 1700000000, false, {}, {}},
          StateOf(Phase::kHeld, Owner::kOther),
          Reconnecting{true},
          Reconnecting{false},
          State{Phase::kConnected, Owner::kYou, 5, 2, "10.0.0.1", "443", 6, "10.8.0.6", 1700000000, true, {}, {}},
          State{Phase::kConnected, Owner::kYou, 4, 0, "10.0.0.1", "1194", 1, "10.8.0.6", 1, false, 123456789012u, 0u},
          Status{{"str_connecting", kAwkward, -1}},
          Connected{"10.8.0.6"},
          Connected{""},
          ConnectFailed{{"msg_dial", "", 691}},
          Disconnected{DownReason::kError},
          Notice{{"Fixed text, with = and %", "#", 0}},
          TapRemoved{TapRemoval::kNotRun},
          ProbeResult{1, 9, {12u, std::nullopt, 4294967295u}},
          ProbeDone{1, -2},
          LogLine{kAwkward},
          LogLine{""},
          DnsFlushed{-1},
          Refused{"", R::kBadLine},
          Refused{"connect", R::kBusy}};
}

// Every byte outside the raw set escaped, one line, one line feed.
void ExpectWireLine(const std::string& line) {
  // ASSERT so that back() is never called on an empty string.
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The limit includes the line feed, matching how the parser counts it.
  EXPECT_LE(line.size(), kMaxLine);
  // The loop stops before the last byte, the line feed, so a line feed anywhere else fails as a
  // raw byte.
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const char c = line[i];
    // The raw set is letters, digits and ". _ - , % = space". "%" is raw because escapes are made
    // of it. Every other byte must appear as %XX, whether it is a tab, CR, quote, slash, NUL or
    // any byte above 0x7E.
    const bool raw = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     std::string_view("._-,%= ").find(c) != std::string_view::npos;
    EXPECT_TRUE(raw) << "byte " << static_cast<int>(static_cast<unsigned char>(c)) << " at " << i;
  }
}

// Each request must encode, parse back and encode again to the same line, which shows the encoding
// holds one form for each value. The verb is the text up to the first space, or up to the line
// feed for verbs with no keys, such as "detach\n".
TEST(ControlCodec, EveryRequestRoundTrips) {
  for (const auto& request : SampleRequests()) {
    const std::string line = Encode(request);
    SCOPED_TRACE(line);
    ExpectWireLine(line);
    EXPECT_EQ(line.substr(0, line.find_first_of(" \n")), VerbOf(request));
    const auto parsed = ParseRequest(line);
    // ASSERT so that std::get below never throws on a refusal.
    ASSERT_EQ(parsed, (std::variant<Request, Refused>(request)));
    EXPECT_EQ(Encode(std::get<Request>(parsed)), line);
  }
}

// The same round trip as for requests, checked for each sample event through ParseEvent.
TEST(ControlCodec, EveryEventRoundTrips) {
  for (const auto& event : SampleEvents()) {
    const std::string line = Encode(event);
    SCOPED_TRACE(line);
    ExpectWireLine(line);
    EXPECT_EQ(line.substr(0, line.find_first_of(" \n")), VerbOf(event));
    const auto parsed = ParseEvent(line);
    ASSERT_EQ(parsed, (std::variant<Event, Refused>(event)));
    EXPECT_EQ(Encode(std::get<Event>(parsed)), line);
  }
}

// The exact form the other side reads.
TEST(ControlCodec, WireForm) {
  // The defaults from Plain are written out explicitly, with no guard key. Escapes use uppercase
  // hex: a space becomes %20, "%" becomes %25, "=" becomes %3D, "," becomes %2C, and the two bytes
  // of é become %C3%A9.
  EXPECT_EQ(Encode(Request{Plain(4, 1, "10.0.0.1", "1194", 2, "al ice", "p%=,\xC3\xA9")}),
            "connect type=4 route=1 address=10.0.0.1 port=1194 region=2 user=al%20ice password=p%25%3D%2C%C3%A9 "
            "reconnect=1 interval=5 lan=1\n");
  // A guard value given explicitly is written even when false, and keys come out in a fixed order
  // whatever order the parser saw.
  EXPECT_EQ(Encode(Request{Connect{1, 0, "10.0.0.1", "", 2, "u", "p", false, 30, false, false}}),
            "connect type=1 route=0 address=10.0.0.1 port= region=2 user=u password=p reconnect=0 interval=30 guard=0 "
            "lan=0\n");
  EXPECT_EQ(Encode(Event{Reconnecting{false}}), "reconnecting automatic=0\n");
  // tries and timeout are written even at the values the parser fills in when they are missing (5
  // and 1000 in AcceptedRequests).
  EXPECT_EQ(Encode(Request{Probe{9, 5, 1000, {"10.0.0.1", "10.0.0.2"}}}),
            "probe id=9 tries=5 timeout=1000 addresses=10.0.0.1,10.0.0.2\n");
  EXPECT_EQ(Encode(Request{Detach{}}), "detach\n");
  // A missing round-trip time is written as "-" in its list slot.
  EXPECT_EQ(Encode(Event{ProbeResult{1, 2, {1500u, std::nullopt}}}), "probe-result id=1 index=2 rtt=1500,-\n");
  // A key made of letters, digits, ".", "_" and "-" stays raw, while the control byte 0x01 in the
  // argument becomes %01.
  EXPECT_EQ(Encode(Event{ConnectFailed{{"msg_x.y_z-1", "A\x01", -5}}}),
            "connect-failed key=msg_x.y_z-1 arg=A%01 code=-5\n");
  // An empty verb is still written, as "verb=" with nothing after it.
  EXPECT_EQ(Encode(Event{Refused{"", R::kNotAllowed}}), "refused verb= reason=not-allowed\n");
}

// A free text longer than a line would carry is cut, never split inside a
// character, so that the event still arrives.
TEST(ControlCodec, LongTextsAreCutToALine) {
  // Each repetition adds 6 bytes (x, é and a 3-byte character) but 16 wire bytes once escaped. A
  // text of kMaxLine bytes is therefore far too long to send whole.
  std::string text;
  while (text.size() < kMaxLine) text += "x\xC3\xA9\xE5\xAF\x86";  // 1-, 2- and 3-byte characters
  const std::vector<Event> events = {LogLine{text}, Notice{{"msg_long", text, 42}}};
  for (const auto& event : events) {
    const std::string line = Encode(event);
    SCOPED_TRACE(line.substr(0, 40));
    ExpectWireLine(line);
    // A 3-byte character escapes to 9 bytes, so cutting on a character boundary can leave a few
    // bytes of the limit unused. This bound allows for that but fails a cut made much earlier.
    EXPECT_GT(line.size(), kMaxLine - 12);  // cut at the limit, not far before
    const auto parsed = ParseEvent(line);
    ASSERT_TRUE(std::holds_alternative<Event>(parsed));
    const Event& back = std::get<Event>(parsed);
    const std::string kept =
        std::holds_alternative<LogLine>(back) ? std::get<LogLine>(back).line : std::get<Notice>(back).text.arg;
    // The text must actually have been cut. Because kept is shorter, the index below stays inside
    // text.
    ASSERT_LT(kept.size(), text.size());
    // The kept part must be a prefix of the original.
    EXPECT_EQ(text.compare(0, kept.size(), kept), 0);
    // A byte of the form 10xxxxxx continues a UTF-8 character, so the byte right after the cut
    // must not be one. For example, a cut just after \xC3 would leave \xA9 next and fail.
    EXPECT_NE(static_cast<unsigned char>(text[kept.size()]) & 0xC0, 0x80) << "cut inside a character";
    // Only the free argument is cut, and the key and code must arrive unchanged.
    if (const auto* notice = std::get_if<Notice>(&back)) {
      EXPECT_EQ(notice->text.key, "msg_long");
      EXPECT_EQ(notice->text.code, 42);
    }
    // Re-encoding the cut event gives the same line, so the cut text now fits without a second
    // cut.
    EXPECT_EQ(Encode(back), line);
  }
}

// Chunks are appended one by one, and complete lines are drained after each chunk, as a reader of
// a socket would. "overlong" counts lines dropped for exceeding maxLine, counting the line feed
// but not a CR before it: with 8, both "1234567\n" and "1234567\r\n" pass, but "12345678\n" is
// dropped. An unfinished tail such as "c" stays buffered. After a dropped line, the next line feed
// only ends that line, so the following "\n" yields one empty line.
TEST(ControlLineBuffer, SplitsLines) {
  const struct Case {
    const char* name;
    std::size_t maxLine;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::size_t overlong;
  } cases[] = {
      {"split over reads", 64, {"hel", "lo vers", "ion=1", "\n"}, {"hello version=1"}, 0},
      {"two lines in one read, a third unfinished", 64, {"a\nb\nc"}, {"a", "b"}, 0},
      {"CR LF and empty lines", 64, {"a\r\n\n\r\nb\r", "\n"}, {"a", "", "", "b"}, 0},
      {"only the last CR goes", 64, {"a\r\r\n", "b\rc\n"}, {"a\r", "b\rc"}, 0},
      {"longest line, counting its line feed", 8, {"1234567\n", "1234567\r\n"}, {"1234567", "1234567"}, 0},
      {"one byte more", 8, {"12345678\n", "ok\n"}, {"ok"}, 1},
      {"one byte more before a CR", 8, {"12345678\r\n", "ok\n"}, {"ok"}, 1},
      {"overlong then a good line in one read", 8, {"0123456789abc\nok\n"}, {"ok"}, 1},
      {"overlong over several reads, counted once", 8, {"0123", "456789", "abcdef", "gh\nok\n"}, {"ok"}, 1},
      {"lines on both sides of an overlong one", 8, {"a\n0123456789\nb\n0123456789\n"}, {"a", "b"}, 2},
      {"nothing left of the dropped line", 8, {"0123456789", "\n", "\n"}, {""}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineBuffer buffer(c.maxLine);
    std::vector<std::string> lines;
    for (const auto& chunk : c.chunks) {
      buffer.Append(chunk);
      while (auto line = buffer.Next()) lines.push_back(*line);
    }
    EXPECT_EQ(lines, c.lines);
    // TakeOverlong reports the count and resets it, as the second call's 0 shows.
    EXPECT_EQ(buffer.TakeOverlong(), c.overlong);
    EXPECT_EQ(buffer.TakeOverlong(), 0u);
  }
}

// The buffer keeps no more than one line's worth of a peer that never ends
// its line, and it is ready for the next line afterwards.
TEST(ControlLineBuffer, EndlessLineIsNotHeld) {
  // The 1000 blocks add up to about 4 MB with no line feed, thousands of times the 1024-byte
  // limit.
  LineBuffer buffer(1024);
  const std::string block(4096, 'x');
  for (int i = 0; i < 1000; ++i) buffer.Append(block);
  // However many reads the line spans, it counts as a single dropped line.
  EXPECT_EQ(buffer.TakeOverlong(), 1u);
  EXPECT_FALSE(buffer.Next());
  // "tail" ends the dropped line and is thrown away with it. Only the line after it comes out.
  buffer.Append("tail\nhello version=1\n");
  EXPECT_EQ(buffer.Next(), std::optional<std::string>("hello version=1"));
}

}  // namespace
}  // namespace mv::control
