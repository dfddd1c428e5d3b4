/*
 * Reads and writes the line protocol between the service and its clients: a verb, then
 * blank-separated key=value pairs whose values are percent-escaped except for letters, digits,
 * '.', '_', '-' and the raw commas that split list items. Parsing goes through Split (length and
 * syntax), a lookup in the verb table, CheckKeys (known, unique and required keys) and the verb's
 * read function over a Reader; the first stage that fails decides the Refused reason. Writing goes
 * through a Writer. The verb tables are indexed by variant index, so their order must follow
 * Request and Event. LineBuffer cuts a byte stream into lines and counts the ones it drops for
 * length.
 */
#include "control/protocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#include "platform/route_table.h"

namespace mv::control {
namespace {

using std::string_view;

// Bounds that a probe may ask for; kMaxTries also caps the rtt list that a probe result may carry.
constexpr int kMaxTries = 10;
constexpr int kMaxTimeoutMs = 10000;
// A word longer than any verb is not echoed back in a refusal, so that the
// refusal always fits a line.
constexpr std::size_t kMaxVerb = 32;

// ------------------------------------------------------------ bytes

bool IsRawByte(char c) {
  // Bytes sent as they are; every other byte, blank, '=', ',' and '%' included, goes out as %XX
  // and so can never be taken for a separator.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Verbs and keys: [a-z][a-z0-9-]*.
bool IsWord(string_view word) {
  // The first byte must be a lower-case letter, so "Hello" or "1st" is not a word.
  if (word.empty() || word[0] < 'a' || word[0] > 'z') return false;
  return std::all_of(word.begin(), word.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Both cases are read, though Escape writes only upper case.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A value as it may stand on the wire: raw bytes, raw commas and %XX.
bool IsWireValue(string_view raw) {
  // A '%' needs two hex digits after it and is passed over as a unit: "%41" passes, while "a%2"
  // and "%G1" fail.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsRawByte(c) || c == ',') continue;
    if (c != '%' || i + 2 >= raw.size() || HexValue(raw[i + 1]) < 0 || HexValue(raw[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// Agrees with Escape byte for byte, so CutText can count the escaped length before escaping.
std::size_t EscapedSize(char c) { return IsRawByte(c) ? 1 : 3; }

void Escape(std::string& out, string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : value) {
    if (IsRawByte(c)) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      // For example a blank becomes %20 and the two bytes of "é" become %C3%A9.
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
}

// `raw` has passed IsWireValue.
std::string Unescape(string_view raw) {
  // Never longer than raw, since each %XX shrinks to one byte; that byte may be anything, a line
  // feed included, so callers check the result.
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      out += static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2]));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// Decimal without "+", blanks or leading zeros; "-" only when `T` is signed.
template <class T>
std::optional<T> ParseInt(string_view text) {
  string_view digits = text;
  // For example "007" and "-0" are refused while "0" and "-7" pass; for an unsigned T a "-" gets
  // past this screen, but from_chars then refuses it.
  if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (digits[0] == '0' && digits.size() > 1) return std::nullopt;
  if (digits.size() != text.size() && digits == "0") return std::nullopt;  // "-0"
  T value{};
  // from_chars also catches overflow: "4294967296" fails for std::uint32_t.
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Four decimal parts 0..255 without leading zeros.
bool IsDottedQuad(string_view text) {
  // The text must equal the formatter's rendering of its parsed value, so each address has exactly
  // one accepted spelling.
  const auto value = routes::ParseDottedQuad(text);
  return value && routes::FormatDottedQuad(*value) == text;
}

bool IsPort(string_view text) {
  // 0 and 65536 are refused, and ParseInt refuses "080".
  const auto port = ParseInt<int>(text);
  return port && *port >= 1 && *port <= 65535;
}

// User names and passwords: any bytes but control characters, within the
// length the tunnel programs take.
bool IsCredential(string_view text) {
  // An empty credential passes; tabs and line feeds don't.
  return text.size() <= kMaxCredential && std::none_of(text.begin(), text.end(), [](char c) {
           const auto byte = static_cast<unsigned char>(c);
           return byte < 0x20 || byte == 0x7F;
         });
}

// Type 2 is never a connect type; ReadConnect and ReadState rely on this after their range checks.
bool IsConnectType(int type) { return type == 1 || type == 3 || type == 4 || type == 5; }

// ------------------------------------------------------------ words

template <class E>
struct Word {
  string_view word;
  E value;
};

// Each table maps words and enum values both ways: Reader::Enum looks up by word, WordOf by value.
constexpr Word<Phase> kPhases[] = {{"idle", Phase::kIdle},
                                   {"connecting", Phase::kConnecting},
                                   {"connected", Phase::kConnected},
                                   {"disconnecting", Phase::kDisconnecting},
                                   {"reconnecting", Phase::kReconnecting},
                                   {"held", Phase::kHeld}};
constexpr Word<Owner> kOwners[] = {{"none", Owner::kNone}, {"you", Owner::kYou}, {"other", Owner::kOther}};
constexpr Word<DownReason> kDownReasons[] = {
    {"user", DownReason::kUser}, {"dropped", DownReason::kDropped}, {"error", DownReason::kError}};
constexpr Word<TapRemoval> kTapRemovals[] = {{"none", TapRemoval::kNothingInstalled},
                                             {"removed", TapRemoval::kRemoved},
                                             {"failed", TapRemoval::kFailed},
                                             {"not-run", TapRemoval::kNotRun}};
constexpr Word<RefusalReason> kReasons[] = {
    {"bad-line", RefusalReason::kBadLine},       {"too-long", RefusalReason::kTooLong},
    {"unknown-verb", RefusalReason::kUnknownVerb}, {"unknown-key", RefusalReason::kUnknownKey},
    {"repeated-key", RefusalReason::kRepeatedKey}, {"missing-key", RefusalReason::kMissingKey},
    {"bad-value", RefusalReason::kBadValue},     {"version", RefusalReason::kVersion},
    {"not-allowed", RefusalReason::kNotAllowed}, {"busy", RefusalReason::kBusy},
    {"failed", RefusalReason::kFailed}};

template <class E, std::size_t N>
string_view WordOf(const Word<E> (&table)[N], E value) {
  for (const auto& w : table)
    if (w.value == value) return w.word;
  return "?";  // not a value of the enum: the parser refuses it
}

// ------------------------------------------------------------ syntax

struct Pair {
  string_view key;
  string_view raw;  // as on the wire, checked by IsWireValue
};

struct Line {
  string_view verb;
  std::vector<Pair> pairs;
};

// The verb of a line for its refusal: "" when none could be read.
std::string VerbForRefusal(string_view verb) {
  // A refusal echoes the verb only if it is a word of at most kMaxVerb bytes; otherwise it carries
  // an empty verb.
  return IsWord(verb) && verb.size() <= kMaxVerb ? std::string(verb) : std::string();
}

std::variant<Line, Refused> Split(string_view text) {
  // One trailing line feed, then one carriage return, are dropped; anything else stays and fails a
  // later check.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  const auto verbEnd = text.find(' ');
  Line line{text.substr(0, verbEnd), {}};
  // The line feed counts toward kMaxLine, so kMaxLine - 1 bytes pass. Length is checked before
  // syntax, so a line that is both long and malformed is refused as too-long.
  if (text.size() + 1 > kMaxLine) return Refused{VerbForRefusal(line.verb), RefusalReason::kTooLong};
  if (!IsWord(line.verb)) return Refused{"", RefusalReason::kBadLine};
  const Refused bad{VerbForRefusal(line.verb), RefusalReason::kBadLine};
  // A bare verb has no pairs. A trailing or doubled blank leaves an empty part, which has no '='
  // and is refused as bad-line.
  if (verbEnd == string_view::npos) return line;
  string_view rest = text.substr(verbEnd + 1);
  for (;;) {
    const auto end = rest.find(' ');
    const string_view part = rest.substr(0, end);
    const auto eq = part.find('=');
    if (eq == string_view::npos) return bad;
    // Only the first '=' splits; a later one belongs to the value, where IsWireValue refuses it
    // unescaped.
    const Pair pair{part.substr(0, eq), part.substr(eq + 1)};
    if (!IsWord(pair.key) || !IsWireValue(pair.raw)) return bad;
    line.pairs.push_back(pair);
    if (end == string_view::npos) return line;
    rest.remove_prefix(end + 1);
  }
}

struct Key {
  string_view name;
  bool required;
};

std::optional<RefusalReason> CheckKeys(const Line& line, std::span<const Key> keys) {
  // seen is indexed by a key's position in the table, so a table may hold at most 16 keys; unknown
  // and repeated keys are reported pair by pair, missing ones only after all pairs.
  std::array<bool, 16> seen{};
  for (const auto& pair : line.pairs) {
    const auto it = std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return k.name == pair.key; });
    if (it == keys.end()) return RefusalReason::kUnknownKey;
    auto& once = seen.at(static_cast<std::size_t>(it - keys.begin()));
    if (once) return RefusalReason::kRepeatedKey;
    once = true;
  }
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i].required && !seen.at(i)) return RefusalReason::kMissingKey;
  return std::nullopt;
}

// Reads the values of a line whose keys have passed CheckKeys: a key that
// is absent leaves its field at the default; a bad value clears ok().
class Reader {
 public:
  // Holds a reference to the Line, whose views point into the parsed text; both must outlive the
  // Reader.
  explicit Reader(const Line& line) : line_(line) {}
  bool ok() const { return ok_; }
  void Fail() { ok_ = false; }

  // A plain value: a raw comma has no place in it.
  bool Text(string_view key, std::string& out) {
    // False when the key is absent (field and ok untouched) or the value has a raw comma (ok
    // cleared); callers apply further rules only on true.
    const auto raw = Raw(key);
    if (!raw) return false;
    if (raw->find(',') != string_view::npos) return Check(false);
    out = Unescape(*raw);
    return true;
  }

  template <class T>
  void Int(string_view key, T& out, T min, T max) {
    std::string text;
    if (!Text(key, text)) return;
    const auto value = ParseInt<T>(text);
    // For example route=3 against 0..2 clears ok and leaves the field at its default.
    if (Check(value && *value >= min && *value <= max)) out = *value;
  }

  // A count that is given or not.
  void Count(string_view key, std::optional<std::uint64_t>& out) {
    std::string text;
    if (!Text(key, text)) return;
    const auto value = ParseInt<std::uint64_t>(text);
    if (Check(value.has_value())) out = *value;
  }

  void Bool(string_view key, bool& out) {
    // Seeded from out, so an absent key keeps the default; only 0 and 1 are accepted.
    int value = out ? 1 : 0;
    Int(key, value, 0, 1);
    out = value != 0;
  }

  // Left unset when the key is absent.
  void OptionalBool(string_view key, std::optional<bool>& out) {
    // An absent key stays nullopt, which Encode writes by leaving the key out.
    if (!Raw(key)) return;
    bool value = false;
    Bool(key, value);
    out = value;
  }

  template <class E, std::size_t N>
  void Enum(string_view key, E& out, const Word<E> (&table)[N]) {
    std::string text;
    if (!Text(key, text)) return;
    const auto it = std::find_if(std::begin(table), std::end(table), [&](const Word<E>& w) { return w.word == text; });
    if (Check(it != std::end(table))) out = it->value;
  }

  void Address(string_view key, std::string& out, bool mayBeEmpty) {
    // mayBeEmpty lets an empty text stand for no address; any other text must be a canonical
    // dotted quad.
    if (Text(key, out)) Check((mayBeEmpty && out.empty()) || IsDottedQuad(out));
  }

  // Items joined by raw commas, each escaped on its own.
  bool List(string_view key, std::vector<std::string>& out) {
    // Items are unescaped one by one, so an escaped comma (%2C) stays inside its item. An empty
    // value gives one empty item, and "a,,b" gives three.
    auto raw = Raw(key);
    if (!raw) return false;
    out.clear();
    for (;;) {
      const auto comma = raw->find(',');
      out.push_back(Unescape(raw->substr(0, comma)));
      if (comma == string_view::npos) return true;
      raw->remove_prefix(comma + 1);
    }
  }

 private:
  // CheckKeys has made the keys unique, so the first match is the only one.
  std::optional<string_view> Raw(string_view key) const {
    for (const auto& pair : line_.pairs)
      if (pair.key == key) return pair.raw;
    return std::nullopt;
  }
  bool Check(bool good) {
    if (!good) ok_ = false;
    return good;
  }

  const Line& line_;
  bool ok_ = true;
};

// ------------------------------------------------------------ verbs

template <class Message>
struct Verb {
  string_view word;
  std::span<const Key> keys;
  void (*read)(Reader&, Message&);
};

// A required key that is absent gives missing-key; a key that isn't listed gives unknown-key.
constexpr Key kHelloKeys[] = {{"version", true}};
constexpr Key kConnectKeys[] = {{"type", true},       {"route", true},     {"address", true},
                                {"port", true},       {"region", true},    {"user", true},
                                {"password", true},   {"reconnect", false}, {"interval", false},
                                {"guard", false},     {"lan", false}};
constexpr Key kSetIpsecKeys[] = {{"use", true}};
constexpr Key kProbeKeys[] = {{"id", true}, {"tries", false}, {"timeout", false}, {"addresses", true}};

void ReadHello(Reader& r, Request& out) {
  Hello m;
  // Any version from 1 up parses; 0 or a negative one is bad-value.
  r.Int("version", m.version, 1, INT_MAX);
  out = m;
}

void ReadConnect(Reader& r, Request& out) {
  Connect m;
  // The range 1..5 together with IsConnectType leaves 1, 3, 4 and 5.
  r.Int("type", m.type, 1, 5);
  if (!IsConnectType(m.type)) r.Fail();
  r.Int("route", m.route, 0, 2);
  r.Address("address", m.address, false);
  // OpenVPN is told its port; the dial-up types have theirs fixed.
  if (r.Text("port", m.port) && (m.type == 4 || m.type == 5 ? !IsPort(m.port) : !m.port.empty())) r.Fail();
  r.Int("region", m.region, 0, 7);
  // Credentials arrive unescaped, so any byte but a control character can travel as %XX; empty is
  // allowed.
  if (r.Text("user", m.user) && !IsCredential(m.user)) r.Fail();
  if (r.Text("password", m.password) && !IsCredential(m.password)) r.Fail();
  r.Bool("reconnect", m.reconnect);
  // interval runs from 1 to kMaxInterval; unlike the other bools, guard stays nullopt when absent.
  r.Int("interval", m.interval, 1, kMaxInterval);
  r.OptionalBool("guard", m.guard);
  r.Bool("lan", m.lan);
  out = std::move(m);
}

template <class M>
void ReadEmpty(Reader&, Request& out) {
  // Nothing to read: these verbs list no keys, so CheckKeys has already refused any pair as
  // unknown-key.
  out = M{};
}

void ReadSetIpsec(Reader& r, Request& out) {
  SetIpsec m;
  r.Bool("use", m.use);
  out = m;
}

void ReadProbe(Reader& r, Request& out) {
  Probe m;
  // Any 32-bit id fits; tries and timeout keep Probe's defaults when absent.
  r.Int<std::uint32_t>("id", m.id, 0, UINT32_MAX);
  r.Int("tries", m.tries, 1, kMaxTries);
  r.Int("timeout", m.timeoutMs, 1, kMaxTimeoutMs);
  // An empty value is one empty item, which isn't a dotted quad, so at least one address is
  // needed.
  if (r.List("addresses", m.addresses) &&
      (m.addresses.size() > kMaxProbeAddresses || !std::all_of(m.addresses.begin(), m.addresses.end(), IsDottedQuad)))
    r.Fail();
  out = std::move(m);
}

// In the order of the Request variant.
constexpr Verb<Request> kRequestVerbs[] = {
    {"hello", kHelloKeys, ReadHello},           {"connect", kConnectKeys, ReadConnect},
    {"disconnect", {}, ReadEmpty<Disconnect>},  {"remove-tap", {}, ReadEmpty<RemoveTap>},
    {"set-ipsec", kSetIpsecKeys, ReadSetIpsec}, {"flush-dns", {}, ReadEmpty<FlushDns>},
    {"probe", kProbeKeys, ReadProbe},           {"detach", {}, ReadEmpty<Detach>},
};
// Only the count is checked; the order must also follow the variant, since VerbOf indexes by
// index().
static_assert(std::size(kRequestVerbs) == std::variant_size_v<Request>);

// Only phase and owner are required, so a state without a tunnel can leave the rest out.
constexpr Key kStateKeys[] = {{"phase", true},   {"owner", true},     {"type", false},
                              {"route", false},  {"address", false},  {"port", false},
                              {"region", false}, {"framed-ip", false}, {"since", false},
                              {"ipsec", false},  {"bytes-in", false}, {"bytes-out", false}};
constexpr Key kTextKeys[] = {{"key", true}, {"arg", false}, {"code", false}};
constexpr Key kConnectedKeys[] = {{"framed-ip", true}};
constexpr Key kDisconnectedKeys[] = {{"reason", true}};
constexpr Key kTapRemovedKeys[] = {{"result", true}};
constexpr Key kProbeResultKeys[] = {{"id", true}, {"index", true}, {"rtt", true}};
constexpr Key kProbeDoneKeys[] = {{"id", true}, {"error", true}};
constexpr Key kLogKeys[] = {{"line", true}};
constexpr Key kDnsFlushedKeys[] = {{"code", true}};
constexpr Key kRefusedKeys[] = {{"verb", true}, {"reason", true}};
constexpr Key kReconnectingKeys[] = {{"automatic", true}};

void ReadState(Reader& r, Event& out) {
  State m;
  r.Enum("phase", m.phase, kPhases);
  r.Enum("owner", m.owner, kOwners);
  // Unlike Connect, type 0 passes here, for a state with no type.
  r.Int("type", m.type, 0, 5);
  if (m.type != 0 && !IsConnectType(m.type)) r.Fail();
  r.Int("route", m.route, 0, 2);
  r.Address("address", m.address, true);
  // Port is either empty or a valid port, whatever the type.
  if (r.Text("port", m.port) && !m.port.empty() && !IsPort(m.port)) r.Fail();
  r.Int("region", m.region, 0, 7);
  r.Address("framed-ip", m.framedIp, true);
  // A negative since is bad-value; 0 is what the status views treat as unknown.
  r.Int<std::int64_t>("since", m.since, 0, INT64_MAX);
  r.Bool("ipsec", m.ipsec);
  r.Count("bytes-in", m.bytesIn);
  r.Count("bytes-out", m.bytesOut);
  out = std::move(m);
}

void ReadText(Reader& r, Text& text) {
  // A text needs a non-empty key; arg is free and code may be any int.
  if (r.Text("key", text.key) && text.key.empty()) r.Fail();
  r.Text("arg", text.arg);
  r.Int("code", text.code, INT_MIN, INT_MAX);
}

template <class M>
void ReadTextEvent(Reader& r, Event& out) {
  M m;
  ReadText(r, m.text);
  out = std::move(m);
}

void ReadConnected(Reader& r, Event& out) {
  Connected m;
  r.Address("framed-ip", m.framedIp, true);
  out = std::move(m);
}

void ReadDisconnected(Reader& r, Event& out) {
  Disconnected m;
  r.Enum("reason", m.reason, kDownReasons);
  out = m;
}

void ReadTapRemoved(Reader& r, Event& out) {
  TapRemoved m;
  r.Enum("result", m.result, kTapRemovals);
  out = m;
}

void ReadProbeResult(Reader& r, Event& out) {
  ProbeResult m;
  r.Int<std::uint32_t>("id", m.id, 0, UINT32_MAX);
  r.Int<std::uint32_t>("index", m.index, 0, UINT32_MAX);
  std::vector<std::string> items;
  if (r.List("rtt", items)) {
    // "-" marks a try without an answer. Too many items, or an item that is neither "-" nor a
    // number, clears ok.
    if (items.size() > static_cast<std::size_t>(kMaxTries)) r.Fail();
    for (const auto& item : items) {
      if (item == "-") {
        m.roundTripsUs.push_back(std::nullopt);
      } else if (const auto us = ParseInt<std::uint32_t>(item)) {
        m.roundTripsUs.push_back(*us);
      } else {
        r.Fail();
        break;
      }
    }
  }
  out = std::move(m);
}

void ReadProbeDone(Reader& r, Event& out) {
  ProbeDone m;
  r.Int<std::uint32_t>("id", m.id, 0, UINT32_MAX);
  r.Int("error", m.error, INT_MIN, INT_MAX);
  out = m;
}

void ReadLog(Reader& r, Event& out) {
  LogLine m;
  r.Text("line", m.line);
  out = std::move(m);
}

void ReadDnsFlushed(Reader& r, Event& out) {
  DnsFlushed m;
  r.Int("code", m.code, INT_MIN, INT_MAX);
  out = m;
}

void ReadReconnecting(Reader& r, Event& out) {
  Reconnecting m;
  r.Bool("automatic", m.automatic);
  out = m;
}

void ReadRefused(Reader& r, Event& out) {
  Refused m;
  // An empty verb is accepted, as VerbForRefusal gives one for an unreadable verb.
  if (r.Text("verb", m.verb) && !m.verb.empty() && !IsWord(m.verb)) r.Fail();
  r.Enum("reason", m.reason, kReasons);
  out = std::move(m);
}

// In the order of the Event variant.
constexpr Verb<Event> kEventVerbs[] = {
    {"state", kStateKeys, ReadState},
    {"status", kTextKeys, ReadTextEvent<Status>},
    {"connected", kConnectedKeys, ReadConnected},
    {"connect-failed", kTextKeys, ReadTextEvent<ConnectFailed>},
    {"disconnected", kDisconnectedKeys, ReadDisconnected},
    {"notice", kTextKeys, ReadTextEvent<Notice>},
    {"tap-removed", kTapRemovedKeys, ReadTapRemoved},
    {"probe-result", kProbeResultKeys, ReadProbeResult},
    {"probe-done", kProbeDoneKeys, ReadProbeDone},
    {"log", kLogKeys, ReadLog},
    {"dns-flushed", kDnsFlushedKeys, ReadDnsFlushed},
    {"refused", kRefusedKeys, ReadRefused},
    {"reconnecting", kReconnectingKeys, ReadReconnecting},
};
static_assert(std::size(kEventVerbs) == std::variant_size_v<Event>);

template <class Message, std::size_t N>
std::variant<Message, Refused> Parse(string_view text, const Verb<Message> (&verbs)[N]) {
  auto split = Split(text);
  if (auto* refused = std::get_if<Refused>(&split)) return std::move(*refused);
  const Line& line = std::get<Line>(split);
  // Computed once for every refusal after Split, whichever stage fails.
  const std::string verb = VerbForRefusal(line.verb);
  const auto it =
      std::find_if(std::begin(verbs), std::end(verbs), [&](const Verb<Message>& v) { return v.word == line.verb; });
  if (it == std::end(verbs)) return Refused{verb, RefusalReason::kUnknownVerb};
  if (const auto reason = CheckKeys(line, it->keys)) return Refused{verb, *reason};
  Reader reader(line);
  Message message;
  it->read(reader, message);
  // Every field is read before ok is checked, and any bad value refuses the whole line; no partly
  // filled message is returned.
  if (!reader.ok()) return Refused{verb, RefusalReason::kBadValue};
  return message;
}

// ------------------------------------------------------------ writing

class Writer {
 public:
  // The line starts with the verb; each field adds a blank and key=.
  explicit Writer(string_view verb) : out_(verb) {}

  Writer& Text(string_view key, string_view value) {
    Key(key);
    Escape(out_, value);
    return *this;
  }

  // A free text that is cut (never inside a UTF-8 sequence) so that the
  // line, with `after` still to come and its line feed, stays within
  // kMaxLine: a longer line would be dropped whole by the reader.
  Writer& CutText(string_view key, string_view value, std::size_t after) {
    Key(key);
    // room is what kMaxLine leaves after the line so far, `after` and the line feed, never below
    // zero: with kMaxLine 100, 40 bytes written and after 10, room is 49 escaped bytes.
    const std::size_t room = kMaxLine - std::min(kMaxLine, out_.size() + after + 1);
    std::size_t used = 0, keep = 0;
    while (keep < value.size() && used + EscapedSize(value[keep]) <= room) used += EscapedSize(value[keep++]);
    // If the cut lands on a continuation byte, back up at most three bytes to its lead, dropping
    // the partial character.
    for (int back = 0; back < 3 && keep > 0 && keep < value.size() &&
                       (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80;
         ++back)
      --keep;
    Escape(out_, value.substr(0, keep));
    return *this;
  }

  template <class T>
  Writer& Int(string_view key, T value) {
    static_assert(std::is_integral_v<T>);
    Key(key);
    // Decimal digits and '-' are raw bytes, so numbers need no escaping.
    out_ += std::to_string(value);
    return *this;
  }

  Writer& List(string_view key, const std::vector<std::string>& items) {
    Key(key);
    for (std::size_t i = 0; i < items.size(); ++i) {
      // An empty vector writes an empty value, which List reads back as one empty item.
      if (i > 0) out_ += ',';
      Escape(out_, items[i]);
    }
    return *this;
  }

  std::string Done() {
    // Moves the buffer out; the Writer is spent after this.
    out_ += '\n';
    return std::move(out_);
  }

 private:
  void Key(string_view key) {
    out_ += ' ';
    out_ += key;
    out_ += '=';
  }

  std::string out_;
};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string EncodeText(string_view verb, const Text& text) {
  // Formatted first so that its length is known: arg is cut to leave room for " code=" and these
  // digits.
  const std::string code = std::to_string(text.code);
  Writer w(verb);
  w.Text("key", text.key).CutText("arg", text.arg, (sizeof " code=" - 1) + code.size());
  return w.Int("code", text.code).Done();
}

}  // namespace

// The tables follow the variants' order, so index() picks the verb.
std::string_view VerbOf(const Request& request) { return kRequestVerbs[request.index()].word; }
std::string_view VerbOf(const Event& event) { return kEventVerbs[event.index()].word; }
std::string_view ReasonWord(RefusalReason reason) { return WordOf(kReasons, reason); }

std::string Encode(const Request& request) {
  Writer w(VerbOf(request));
  std::visit(Overloaded{
                 [&](const Hello& m) { w.Int("version", m.version); },
                 [&](const Connect& m) {
                   w.Int("type", m.type).Int("route", m.route).Text("address", m.address).Text("port", m.port);
                   w.Int("region", m.region).Text("user", m.user).Text("password", m.password);
                   w.Int("reconnect", m.reconnect ? 1 : 0).Int("interval", m.interval);
                   // guard is written only when it is set, so its absence survives a round trip.
                   if (m.guard) w.Int("guard", *m.guard ? 1 : 0);
                   w.Int("lan", m.lan ? 1 : 0);
                 },
                 [&](const SetIpsec& m) { w.Int("use", m.use ? 1 : 0); },
                 [&](const Probe& m) {
                   w.Int("id", m.id).Int("tries", m.tries).Int("timeout", m.timeoutMs).List("addresses", m.addresses);
                 },
                 [](const auto&) {},  // verbs without values
             },
             request);
  return w.Done();
}

std::string Encode(const Event& event) {
  const string_view verb = VerbOf(event);
  return std::visit(
      Overloaded{
          [&](const State& m) {
            Writer w(verb);
            // Every field is written, empty ones as a bare key=; byte counts only when present.
            w.Text("phase", WordOf(kPhases, m.phase)).Text("owner", WordOf(kOwners, m.owner)).Int("type", m.type);
            w.Int("route", m.route).Text("address", m.address).Text("port", m.port).Int("region", m.region);
            w.Text("framed-ip", m.framedIp).Int("since", m.since).Int("ipsec", m.ipsec ? 1 : 0);
            if (m.bytesIn) w.Int("bytes-in", *m.bytesIn);
            if (m.bytesOut) w.Int("bytes-out", *m.bytesOut);
            return w.Done();
          },
          [&](const Status& m) { return EncodeText(verb, m.text); },
          [&](const Connected& m) { return Writer(verb).Text("framed-ip", m.framedIp).Done(); },
          [&](const ConnectFailed& m) { return EncodeText(verb, m.text); },
          [&](const Disconnected& m) { return Writer(verb).Text("reason", WordOf(kDownReasons, m.reason)).Done(); },
          [&](const Notice& m) { return EncodeText(verb, m.text); },
          [&](const TapRemoved& m) { return Writer(verb).Text("result", WordOf(kTapRemovals, m.result)).Done(); },
          [&](const ProbeResult& m) {
            std::vector<std::string> items;
            items.reserve(m.roundTripsUs.size());
            // "-" stands for a try without an answer, as ReadProbeResult expects.
            for (const auto& us : m.roundTripsUs) items.push_back(us ? std::to_string(*us) : "-");
            return Writer(verb).Int("id", m.id).Int("index", m.index).List("rtt", items).Done();
          },
          [&](const ProbeDone& m) { return Writer(verb).Int("id", m.id).Int("error", m.error).Done(); },
          [&](const LogLine& m) { return Writer(verb).CutText("line", m.line, 0).Done(); },
          [&](const DnsFlushed& m) { return Writer(verb).Int("code", m.code).Done(); },
          [&](const Refused& m) {
            // The verb is written as stored, empty when none could be read.
            return Writer(verb).Text("verb", m.verb).Text("reason", ReasonWord(m.reason)).Done();
          },
          [&](const Reconnecting& m) { return Writer(verb).Int("automatic", m.automatic ? 1 : 0).Done(); },
      },
      event);
}

std::variant<Request, Refused> ParseRequest(std::string_view line) { return Parse(line, kRequestVerbs); }
std::variant<Event, Refused> ParseEvent(std::string_view line) { return Parse(line, kEventVerbs); }

// ------------------------------------------------------------ LineBuffer

void LineBuffer::Append(std::string_view bytes) {
  // Bytes may arrive split anywhere; pending_ carries an unfinished line across calls, and
  // skipping_ marks the rest of a line already dropped.
  while (!bytes.empty()) {
    const auto feed = bytes.find('\n');
    const string_view piece = bytes.substr(0, feed);
    if (skipping_) {
      // Still inside a dropped line: discard up to its line feed, then read normally.
      if (feed == string_view::npos) return;
      skipping_ = false;
    } else if (pending_.size() + piece.size() > maxLine_) {
      // Over the limit even if a "\r" ends it: counted now, dropped to its line feed.
      ++overlong_;
      pending_.clear();
      if (feed == string_view::npos) {
        // An overlong line counts once, when it first overflows; the rest of it is skipped, even
        // across calls.
        skipping_ = true;
        return;
      }
    } else {
      pending_ += piece;
      if (feed == string_view::npos) return;
      // The "\r" goes before the length test, so CRLF endings don't count: with maxLine_ 10, nine
      // bytes plus "\r\n" are kept, while ten bytes plus "\n" are overlong.
      if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      if (pending_.size() + 1 > maxLine_) ++overlong_;  // the line with its line feed
      else lines_.push_back(std::move(pending_));
      pending_.clear();
    }
    // Also steps over the line feed; with no line feed, every branch has already returned.
    bytes.remove_prefix(feed + 1);
  }
}

// Lines come out in arrival order, without line feed or carriage return.
std::optional<std::string> LineBuffer::Next() {
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

// Returns the count since the last call and resets it.
std::size_t LineBuffer::TakeOverlong() { return std::exchange(overlong_, 0); }

}  // namespace mv::control
