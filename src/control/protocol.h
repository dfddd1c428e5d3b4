#pragma once
// The service's control protocol: what the window and the command line ask
// of marevod, and what it tells them. One message per line:
//
//   verb key=value key=value ...\n
//
// Verbs and keys are lower-case words with dashes. Values are
// percent-escaped: every byte other than A-Z a-z 0-9 . _ - is written %XX
// (upper-case hex). A list value is its items, each escaped, joined by raw
// commas. A line is at most `kMaxLine` bytes with its line feed.
//
// Requests carry values, never file names, programs, options or
// configuration text. Events carry keys and numbers, never translated text:
// the language may change while a tunnel is up, and the service has no
// language tables. The parsers check syntax and ranges; the service checks
// every value again before it uses it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mv::control {

inline constexpr int kProtocolVersion = 1;
inline constexpr std::size_t kMaxLine = 64 * 1024;
// Credentials longer than this are refused (OpenVPN takes at most 125 bytes
// after conversion; the dial-up programs less than 256).
inline constexpr std::size_t kMaxCredential = 255;
// The most addresses one probe request may carry (a window splits longer
// lists into several requests).
inline constexpr std::size_t kMaxProbeAddresses = 2048;

// ------------------------------------------------------------ requests

// First request on a connection: answered with a `State` event. A peer of
// the tunnel's owner uid re-attaches to it this way. Sent again later, it
// asks for the state anew (a front end that watches the byte counts).
struct Hello {
  int version = kProtocolVersion;
  bool operator==(const Hello&) const = default;
};

struct Connect {
  int type = 0;             // 1 PPTP, 3 L2TP, 4 OpenVPN UDP, 5 OpenVPN TCP
  int route = 0;            // 0, 1 or 2
  std::string address;      // dotted IPv4
  std::string port;         // decimal 1..65535 for 4 and 5, empty for 1 and 3
  int region = 0;           // region code of the server list, 0..7
  std::string user;         // no control characters, at most kMaxCredential bytes
  std::string password;     // likewise
  // Optional on the wire; a peer that leaves them out gets these.
  bool reconnect = true;        // "reconnect": after a drop nobody asked for
  int interval = 5;             // "interval": seconds before the first new try, 1..kMaxInterval
  std::optional<bool> guard;    // "guard": leak protection; unset: on for OpenVPN, off for dial-up
  bool lan = true;              // "lan": the local network stays reachable under the guard
  bool operator==(const Connect&) const = default;
};

inline constexpr int kMaxInterval = 3600;

struct Disconnect {
  bool operator==(const Disconnect&) const = default;
};

struct RemoveTap {
  bool operator==(const RemoveTap&) const = default;
};

struct SetIpsec {
  bool use = false;
  bool operator==(const SetIpsec&) const = default;
};

struct FlushDns {
  bool operator==(const FlushDns&) const = default;
};

// ICMP echo on behalf of a peer that may not open ICMP sockets itself.
struct Probe {
  std::uint32_t id = 0;                // the peer's number for this run
  int tries = 5;                       // 1..10 requests per address
  int timeoutMs = 1000;                // 1..10000 per request
  std::vector<std::string> addresses;  // dotted IPv4, 1..kMaxProbeAddresses
  bool operator==(const Probe&) const = default;
};

// The peer leaves on purpose and the tunnel stays (a command line that
// connected and ends). Without it, a peer that goes while owning a tunnel
// starts the grace period after which the tunnel is taken down.
struct Detach {
  bool operator==(const Detach&) const = default;
};

using Request = std::variant<Hello, Connect, Disconnect, RemoveTap, SetIpsec, FlushDns, Probe, Detach>;

// ------------------------------------------------------------ events

// kReconnecting: the tunnel went down without being asked to and is being
// brought back; kHeld: it went down, is not tried again, and the leak
// protection keeps traffic in until its owner disconnects. In both the
// tunnel is wanted and carries nothing.
enum class Phase { kIdle, kConnecting, kConnected, kDisconnecting, kReconnecting, kHeld };
// Whose tunnel it is, as seen by the peer the event goes to.
enum class Owner { kNone, kYou, kOther };

// The service's state, answering `Hello` and sent again to the owner when
// it changes. Tunnel details are left out for a peer that does not own it.
struct State {
  Phase phase = Phase::kIdle;
  Owner owner = Owner::kNone;
  int type = 0;
  int route = 0;
  std::string address;
  std::string port;
  int region = 0;
  std::string framedIp;
  std::int64_t since = 0;  // seconds since 1970 when the phase began; 0 unknown
  bool ipsec = false;      // the machine's L2TP IPsec policy
  // Bytes through the tunnel's device since it came up, where the service
  // can count them (while connected, to the owner and root); absent else.
  std::optional<std::uint64_t> bytesIn;
  std::optional<std::uint64_t> bytesOut;
  bool operator==(const State&) const = default;
};

// A text of the tunnel's: a language key ("str_…", "msg_…"), or a fixed
// text shown as it is; `arg` fills its "#" (or "%s"), `code` is a number
// that belongs to it (a dial-up error).
struct Text {
  std::string key;
  std::string arg;
  int code = 0;
  bool operator==(const Text&) const = default;
};

// A progress text for the status line.
struct Status {
  Text text;
  bool operator==(const Status&) const = default;
};

struct Connected {
  std::string framedIp;  // dotted IPv4, or empty when unknown
  bool operator==(const Connected&) const = default;
};

struct ConnectFailed {
  Text text;
  bool operator==(const ConnectFailed&) const = default;
};

// A drop nobody asked for: sent once when it happens (the tunnel comes back
// with `Connected`). `automatic`: it is tried again by itself; false: the
// tunnel is held (Phase::kHeld) until its owner disconnects.
struct Reconnecting {
  bool automatic = true;
  bool operator==(const Reconnecting&) const = default;
};

enum class DownReason { kUser, kDropped, kError };
struct Disconnected {
  DownReason reason = DownReason::kDropped;
  bool operator==(const Disconnected&) const = default;
};

// What the window shows in a message box (a missing adapter, a missing
// route table ...).
struct Notice {
  Text text;
  bool operator==(const Notice&) const = default;
};

enum class TapRemoval { kNothingInstalled, kRemoved, kFailed, kNotRun };
struct TapRemoved {
  TapRemoval result = TapRemoval::kNotRun;
  bool operator==(const TapRemoved&) const = default;
};

// One address's chain of a probe: round trips in microseconds, nullopt for
// a request that got no answer in time.
struct ProbeResult {
  std::uint32_t id = 0;
  std::uint32_t index = 0;  // into the request's address list
  std::vector<std::optional<std::uint32_t>> roundTripsUs;
  bool operator==(const ProbeResult&) const = default;
};

// The end of a probe run: 0, or the errno value of a run that could not
// start (no result was sent then).
struct ProbeDone {
  std::uint32_t id = 0;
  int error = 0;
  bool operator==(const ProbeDone&) const = default;
};

// A line the tunnel wrote to its error log, for the owner's own log.
struct LogLine {
  std::string line;
  bool operator==(const LogLine&) const = default;
};

// The outcome of `FlushDns`: 0, or the failure's code.
struct DnsFlushed {
  int code = 0;
  bool operator==(const DnsFlushed&) const = default;
};

// A request that was not carried out. `verb` is the refused request's verb
// ("" when the line had none).
enum class RefusalReason {
  kBadLine,      // not a message: no verb, a bad escape, a key without "="
  kTooLong,      // over kMaxLine
  kUnknownVerb,
  kUnknownKey,
  kRepeatedKey,
  kMissingKey,
  kBadValue,     // out of range or not of its kind
  kVersion,      // a protocol version the service does not speak
  kNotAllowed,   // the peer may not ask this (not the tunnel's owner ...)
  kBusy,         // another user's tunnel exists, or a connect is under way
  kFailed,       // the service could not do it
};
struct Refused {
  std::string verb;
  RefusalReason reason = RefusalReason::kBadLine;
  bool operator==(const Refused&) const = default;
};

using Event = std::variant<State, Status, Connected, ConnectFailed, Disconnected, Notice, TapRemoved,
                           ProbeResult, ProbeDone, LogLine, DnsFlushed, Refused, Reconnecting>;

// ------------------------------------------------------------ codec

// The line of a message, with its line feed.
std::string Encode(const Request& request);
std::string Encode(const Event& event);

// A line (with or without its line feed) as a message. On failure `verb`
// (when one could be read) and the reason, ready to be sent back as a
// `Refused` event.
[[nodiscard]] std::variant<Request, Refused> ParseRequest(std::string_view line);
[[nodiscard]] std::variant<Event, Refused> ParseEvent(std::string_view line);

// The words of the wire, for logs and tests.
std::string_view VerbOf(const Request& request);
std::string_view VerbOf(const Event& event);
std::string_view ReasonWord(RefusalReason reason);

// Splits a byte stream into lines. A line longer than the limit is dropped
// whole (up to its line feed) and counted, so a peer cannot make the
// reader hold unbounded data.
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t maxLine = kMaxLine) : maxLine_(maxLine) {}
  void Append(std::string_view bytes);
  // The next whole line without its line feed, if one is complete.
  std::optional<std::string> Next();
  // Lines dropped for their length since the last call; resets the count.
  std::size_t TakeOverlong();

 private:
  std::size_t maxLine_;
  std::deque<std::string> lines_;  // whole lines not yet taken
  std::string pending_;            // the unfinished line
  bool skipping_ = false;
  std::size_t overlong_ = 0;
};

}  // namespace mv::control
