/*
 * Reads the output lines of pppd, pptp and xl2tpd as a dial's progress. DialProgress::Feed first
 * checks each line against a table of error phrases and keeps the first error found. It then
 * matches phrases for each dial step and reports a step through Advance only when it lies past the
 * last one reported. The link is up, at 8192, once both IP addresses are seen with no error; after
 * that, Feed only watches for the link's end. Finish turns the kept error, the exit status or a
 * hang-up into the final notice.
 */
#include "platform/linux/ppp_progress.h"

#include <array>

#include "platform/ras_errors.h"

namespace mv::platform::ppp {
namespace {

// Only the six known states get a rank, equal to the state, so numeric order is progress order;
// any other value gives -1 and is ignored.
int Rank(int state) {
  switch (state) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 5: return 5;
    case 8192: return 8192;
    default: return -1;
  }
}

bool Has(std::string_view line, std::string_view what) { return line.find(what) != std::string_view::npos; }

// The first word after `prefix`, when the line holds it.
std::string WordAfter(std::string_view line, std::string_view prefix) {
  const auto at = line.find(prefix);
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + prefix.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const auto end = rest.find_first_of(" \t\r\n");
  return std::string(rest.substr(0, end));
}

struct LineError {
  const char* text;
  int error;
  bool over;  // the link is over even if the program goes on
};

// Checked in order; the first match names the error.
constexpr std::array<LineError, 20> kLineErrors{{
    {"E=649", ras::kNoDialinPermission, false},
    {"E=648", ras::kPasswordExpired, false},
    {"E=691", ras::kAuthenticationFailure, false},
    {"authentication failed", ras::kAuthenticationFailure, false},
    {"peer reports authentication failure", ras::kAuthenticationFailure, false},
    {"MPPE required but not available", ras::kNoLocalEncryption, false},
    {"MPPE required but peer negotiation failed", ras::kNoRemoteEncryption, false},
    {"MPPE required, but", ras::kNoRemoteEncryption, false},
    {"LCP: timeout sending Config-Requests", ras::kPppTimeout, false},
    {"IPCP: timeout sending Config-Requests", ras::kPppNoProtocolsConfigured, false},
    {"Couldn't open the /dev/ppp device", ras::kDeviceDoesNotExist, false},
    {"unrecognized option", ras::kWrongInfoSpecified, false},
    {"Could not open control connection", ras::kVpnServerUnreachable, false},
    {"Connection refused", ras::kVpnServerUnreachable, false},
    {"Connection timed out", ras::kVpnServerUnreachable, false},
    {"No route to host", ras::kVpnServerUnreachable, false},
    {"Network is unreachable", ras::kVpnServerUnreachable, false},
    {"Maximum retries exceeded for tunnel", ras::kVpnServerUnreachable, true},
    {"Unknown host", ras::kServerNameNotResolved, true},
    {"Address already in use", ras::kPortAlreadyOpen, true},
}};

}  // namespace

// Codes 14 and 20 upward, and every negative status from a signal, fall through to kUnknown.
int ExitStatusError(int status) {
  switch (status) {
    case 0: return ras::kDisconnection;  // the peer ended it before it was up
    case 1: return ras::kFromDevice;
    case 2: return ras::kWrongInfoSpecified;
    case 3: return ras::kPortNotAvailable;
    case 4: return ras::kDeviceDoesNotExist;
    case 5: return ras::kUserDisconnection;
    case 6:
    case 7: return ras::kPortNotAvailable;
    case 8:
    case 9: return ras::kVpnServerUnreachable;
    case 10: return ras::kPppNoProtocolsConfigured;
    case 11:
    case 19: return ras::kAuthenticationFailure;
    case 12:
    case 13:
    case 16: return ras::kDisconnection;
    case 15: return ras::kPppTimeout;
    case 17:
    case 18: return ras::kFromDevice;
    default: return ras::kUnknown;
  }
}

std::optional<Notice> DialProgress::Advance(int state) {
  const int rank = Rank(state);
  // state_ starts at -1, which ranks -1, so the first known state, even 0, is reported; a repeated
  // or earlier state gives nothing.
  if (rank < 0 || rank <= Rank(state_)) return std::nullopt;
  state_ = state;
  return Notice{state, 0};
}

void DialProgress::Fail(int error) {
  // Only the first error is kept; later ones are dropped.
  if (error_ == 0) error_ = error;
}

std::vector<Notice> DialProgress::Feed(std::string_view line) {
  std::vector<Notice> out;
  auto step = [&](int state) {
    if (auto n = Advance(state)) out.push_back(*n);
  };
  if (Connected()) {
    // After the link is up only the end of it matters.
    if (Has(line, "Connection closed to") || Has(line, "call_close:") || Has(line, "pppd exited for call"))
      linkOver_ = true;
    return out;
  }
  // One error at most per line, with table order breaking ties; the line is still checked for
  // steps below.
  for (const auto& e : kLineErrors) {
    if (Has(line, e.text)) {
      Fail(e.error);
      linkOver_ = linkOver_ || e.over;
      break;
    }
  }
  if (Has(line, "Using interface ")) {
    interface_ = WordAfter(line, "Using interface ");
    step(2);
  } else if (Has(line, "Connect: ") && Has(line, " <--> ")) {
    // A Connect: line names the interface only if a "Using interface" line has not already done
    // so.
    if (interface_.empty()) interface_ = WordAfter(line, "Connect: ");
    step(2);
  } else if (Has(line, "Connecting to host")) {
    step(2);
  } else if (Has(line, "Outgoing call established") || Has(line, "Call established with") ||
             Has(line, "rcvd [LCP ConfReq") || Has(line, "rcvd [LCP ConfAck")) {
    step(3);
  } else if (Has(line, "rcvd [CHAP Challenge") || Has(line, "sent [PAP AuthReq") || Has(line, "rcvd [EAP Request")) {
    step(5);
  } else if (Has(line, "local  IP address ") || Has(line, "local IP address ")) {
    // pppd prints "local  IP address" with two spaces; the prefix passed to WordAfter is the
    // spelling actually found in the line.
    local_ = WordAfter(line, Has(line, "local  IP") ? "local  IP address " : "local IP address ");
  } else if (Has(line, "remote IP address ")) {
    // Only the fact is kept, not the address. With local_ set and no error, the check after the
    // chain reports 8192, whichever of the two lines comes last.
    remoteSeen_ = true;
  } else if (Has(line, "pppd exited for call")) {
    // xl2tpd: "... pppd exited for call N with code C"
    const std::string code = WordAfter(line, "with code ");
    // The code is read only as one to three digits: "with code 19" gives 19 and then
    // kAuthenticationFailure; anything else counts as a plain disconnection.
    int status = 0;
    bool numeric = !code.empty() && code.size() < 4;
    for (char c : code) {
      if (c < '0' || c > '9') numeric = false;
      else if (numeric) status = status * 10 + (c - '0');  // three digits at most
    }
    Fail(numeric ? ExitStatusError(status) : ras::kDisconnection);
    linkOver_ = true;
  } else if (Has(line, "Connection closed to") || Has(line, "call_close:")) {
    linkOver_ = true;
  }
  // Up once both ends of the IP layer are known and nothing has failed.
  if (remoteSeen_ && !local_.empty() && error_ == 0) step(8192);
  return out;
}

std::optional<Notice> DialProgress::Finish(int status, bool pppdStatus, bool userHangUp) const {
  if (Connected()) return std::nullopt;
  int error = ras::kUserDisconnection;
  if (!userHangUp) {
    // A hang-up overrides everything. Otherwise the error from the output comes first, then pppd's
    // exit status, then a plain disconnection.
    if (error_ != 0) error = error_;
    else if (pppdStatus) error = ExitStatusError(status);
    else error = ras::kDisconnection;
  }
  // With nothing reported yet (state_ -1), the notice carries state 0.
  return Notice{state_ < 0 ? 0 : state_, error};
}

}  // namespace mv::platform::ppp
