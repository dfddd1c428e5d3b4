// pppd, pptp and xl2tpd transcripts turned into dial states and errors.
#include <gtest/gtest.h>

#include "platform/linux/ppp_progress.h"
#include "platform/ras_errors.h"

namespace mv::platform::ppp {
namespace {

// One replayed dial: the output lines are fed in order, then status, pppd and userHangUp go to
// Finish, and the notices collected along the way must equal notices exactly.
struct Transcript {
  const char* what;
  std::vector<const char*> lines;
  int status;        // how the program ended
  bool pppd;         // status is pppd's own
  // Passed to Finish as its third argument; in the "hung up while dialling" case it turns exit
  // status 5 into kUserDisconnection at the state last reached.
  bool userHangUp;
  std::vector<Notice> notices;  // progress, then the final error if any
};

// Rebuilds the notice stream a dialer would report: states 0 and 1 first, then whatever each line
// yields, then at most one closing notice from Finish.
std::vector<Notice> Play(const Transcript& t) {
  DialProgress p;
  std::vector<Notice> out;
  // The optionals are dereferenced without a check, so a fresh DialProgress must accept 0 and then
  // 1; this is why every expected list starts with {0, 0}, {1, 0}.
  out.push_back(*p.Advance(0));
  out.push_back(*p.Advance(1));
  for (const char* line : t.lines) {
    // One line can yield several notices or none.
    for (const Notice& n : p.Feed(line)) out.push_back(n);
  }
  // Finish gives nothing when there is no closing notice to add, for example after the link is
  // connected.
  if (auto end = p.Finish(t.status, t.pppd, t.userHangUp)) out.push_back(*end);
  return out;
}

TEST(DialProgress, Transcripts) {
  // Expected pairs are {state, error}, with the error's state repeating the last state reached.
  // Text outranks the exit status: "peer never answers" ends with status 10, yet the timeout line
  // gives kPppTimeout, not the kPppNoProtocolsConfigured that status 10 maps to below. States can
  // be skipped: the PAP request line moves from 2 to 5 without 3. The xl2tpd cases pass
  // pppd=false, so status 0 is not taken as pppd's; the error comes from the "pppd exited ... with
  // code 19" line instead, and an unparsable code falls back to kDisconnection.
  const std::vector<Transcript> cases = {
      {"pptp link comes up",
       {"using channel 3", "Using interface ppp0", "Connect: ppp0 <--> /dev/pts/4",
        "anon log[ctrlp_disp:pptp_ctrl.c:739]: Outgoing call established (call ID 0, peer's call ID 612).",
        "rcvd [LCP ConfReq id=0x1 <mru 1400> <auth chap MS-v2>]", "rcvd [LCP ConfReq id=0x2 <mru 1400>]",
        "rcvd [CHAP Challenge id=0x1 <a1b2>, name = \"srv\"]", "CHAP authentication succeeded",
        "MPPE 128-bit stateless compression enabled", "local  IP address 10.8.0.6", "remote IP address 10.8.0.1"},
       0, true, false,
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {5, 0}, {8192, 0}}},
      {"wrong password",
       {"Using interface ppp0", "rcvd [LCP ConfAck id=0x1]", "rcvd [CHAP Challenge id=0x1]",
        "MS-CHAP authentication failed: E=691 Authentication failure", "CHAP authentication failed",
        "Connection terminated."},
       19, true, false,
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {5, 0}, {5, ras::kAuthenticationFailure}}},
      {"account may not dial in",
       {"Using interface ppp0", "sent [PAP AuthReq id=0x1 user=\"u\" password=<hidden>]",
        "MS-CHAP authentication failed: E=649 No dialin permission"},
       19, true, false,
       {{0, 0}, {1, 0}, {2, 0}, {5, 0}, {5, ras::kNoDialinPermission}}},
      {"server unreachable (pptp cannot connect)",
       {"Using interface ppp0", "Connect: ppp0 <--> /dev/pts/4",
        "anon warn[open_inetsock:pptp.c:457]: connect: Connection refused",
        "anon fatal[main:pptp.c:343]: Could not open control connection to 192.0.2.1", "Modem hangup",
        "Connection terminated."},
       16, true, false,
       {{0, 0}, {1, 0}, {2, 0}, {2, ras::kVpnServerUnreachable}}},
      {"no kernel support",
       {"Couldn't open the /dev/ppp device: No such file or directory"},
       4, true, false,
       {{0, 0}, {1, 0}, {1, ras::kDeviceDoesNotExist}}},
      {"peer never answers",
       {"Using interface ppp0", "LCP: timeout sending Config-Requests"},
       10, true, false,
       {{0, 0}, {1, 0}, {2, 0}, {2, ras::kPppTimeout}}},
      {"encryption refused by the peer",
       {"Using interface ppp0", "rcvd [LCP ConfReq id=0x1]", "MPPE required but peer negotiation failed"},
       10, true, false,
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, ras::kNoRemoteEncryption}}},
      {"silent exit takes the status", {"Using interface ppp0"}, 15, true, false,
       {{0, 0}, {1, 0}, {2, 0}, {2, ras::kPppTimeout}}},
      {"hung up while dialling", {"Using interface ppp0", "Terminating on signal 15"}, 5, true, true,
       {{0, 0}, {1, 0}, {2, 0}, {2, ras::kUserDisconnection}}},
      {"an IP layer without a local address is not up",
       {"Using interface ppp0", "remote IP address 10.8.0.1"}, 0, true, false,
       {{0, 0}, {1, 0}, {2, 0}, {2, ras::kDisconnection}}},
      {"l2tp through xl2tpd comes up",
       {"Connecting to host 10.8.0.2, port 1701",
        "Connection established to 10.8.0.2, 1701.  Local: 5, Remote: 9 (ref=0/0).  LNS session is 'default'",
        "Call established with 10.8.0.2, PID: 812, Local: 7, Remote: 3, Serial: 1",
        "Using interface ppp1", "rcvd [CHAP Challenge id=0x1]", "local  IP address 10.9.0.5",
        "remote IP address 10.9.0.1", "Connection closed to 10.8.0.2, port 1701 (Goodbye!)"},
       0, false, false,
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {5, 0}, {8192, 0}}},
      {"l2tp server never answers",
       {"Connecting to host 10.8.0.2, port 1701", "Maximum retries exceeded for tunnel 5.  Closing."},
       0, false, false,
       {{0, 0}, {1, 0}, {2, 0}, {2, ras::kVpnServerUnreachable}}},
      {"l2tp pppd fails its login",
       {"Connecting to host 10.8.0.2, port 1701", "Call established with 10.8.0.2, PID: 812",
        "child_handler : pppd exited for call 7 with code 19"},
       0, false, false,
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, ras::kAuthenticationFailure}}},
      {"l2tp exit code out of range",
       {"child_handler : pppd exited for call 7 with code 99999999999999"}, 0, false, false,
       {{0, 0}, {1, 0}, {1, ras::kDisconnection}}},
      {"l2tp port taken", {"Unable to bind socket: Address already in use. Terminating."}, 1, false, false,
       {{0, 0}, {1, 0}, {1, ras::kPortAlreadyOpen}}},
  };
  // The label names the failing case, because every case runs inside one test.
  for (const auto& t : cases) EXPECT_EQ(Play(t), t.notices) << t.what;
}

// The interface name is taken from the "Connect:" line and the address from the "local  IP
// address" line, which has two spaces. An earlier case shows that the remote address alone does
// not connect.
TEST(DialProgress, KeepsInterfaceAndAddressAndSeesTheEndOfAnL2tpCall) {
  DialProgress p;
  for (const char* line : {"Connect: ppp3 <--> /dev/pts/1", "local  IP address 10.1.2.3", "remote IP address 10.1.2.1"})
    (void)p.Feed(line);
  EXPECT_TRUE(p.Connected());
  EXPECT_EQ(p.Interface(), "ppp3");
  EXPECT_EQ(p.LocalAddress(), "10.1.2.3");
  // The link counts as over only when an end-of-call line arrives, not when it connects.
  EXPECT_FALSE(p.LinkOver());
  // After the link is up, errors no longer count; the end of the call does.
  EXPECT_TRUE(p.Feed("CHAP authentication failed").empty());
  EXPECT_FALSE(p.Finish(16, true, false)) << "a drop after connecting is not a dial error";
  (void)p.Feed("call_close: Call 7 to 10.8.0.2 disconnected");
  EXPECT_TRUE(p.LinkOver());
}

// Advance accepts only a known state above the current one. After 2, it refuses 1 and 2 as
// backwards or repeated. It refuses 4 and 7 even though they are higher, because they are unknown.
// It still accepts 5.
TEST(DialProgress, StatesOnlyGoForwardAndUnknownOnesAreIgnored) {
  DialProgress p;
  EXPECT_TRUE(p.Advance(2));
  EXPECT_FALSE(p.Advance(1));
  EXPECT_FALSE(p.Advance(2));
  EXPECT_FALSE(p.Advance(4));
  EXPECT_FALSE(p.Advance(7));
  EXPECT_TRUE(p.Advance(5));
}

// Each status maps to exactly one error. Both 8 and 9 mean the server is unreachable. Status 0 and
// status 16 both give a plain disconnection. Statuses outside the table, such as 21 or negative
// -9, give kUnknown.
TEST(DialErrors, PppdExitStatuses) {
  struct Case {
    int status;
    int error;
  } cases[] = {{0, ras::kDisconnection},  {1, ras::kFromDevice},
               {2, ras::kWrongInfoSpecified}, {3, ras::kPortNotAvailable},
               {4, ras::kDeviceDoesNotExist}, {5, ras::kUserDisconnection},
               {8, ras::kVpnServerUnreachable}, {9, ras::kVpnServerUnreachable},
               {10, ras::kPppNoProtocolsConfigured}, {11, ras::kAuthenticationFailure},
               {15, ras::kPppTimeout},      {16, ras::kDisconnection},
               {19, ras::kAuthenticationFailure}, {21, ras::kUnknown},
               {-9, ras::kUnknown}};
  for (const auto& c : cases) EXPECT_EQ(ExitStatusError(c.status), c.error) << c.status;
}

// Known codes return fixed English text. An unknown code such as 12345 returns "Remote access
// error" followed by the number. Every code from 600 to 899 stays within 256 bytes.
TEST(DialErrors, TextsAreEnglishAndBounded) {
  EXPECT_EQ(ras::ErrorText(691), "Access was denied because the user name and/or password is not valid.");
  EXPECT_NE(ras::ErrorText(800).find("VPN server may be unreachable"), std::string::npos);
  EXPECT_NE(ras::ErrorText(608).find("/dev/ppp"), std::string::npos);
  EXPECT_EQ(ras::ErrorText(12345), "Remote access error 12345.");
  for (int e = 600; e < 900; ++e) EXPECT_LE(ras::ErrorText(e).size(), 256u) << e;
}

}  // namespace
}  // namespace mv::platform::ppp
