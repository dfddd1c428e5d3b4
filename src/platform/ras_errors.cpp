/*
 * Maps the remote-access error numbers declared in the header to fixed English texts, with a
 * fallback text that names the number when no entry matches. The texts live in a constant array
 * that ErrorText searches in order, so no state changes between calls.
 */
#include "platform/ras_errors.h"

#include <array>
#include <utility>

namespace mv::platform::ras {
namespace {

// The declared size must match the entry count. Listing more than 30 entries fails to compile.
// Listing fewer leaves trailing {0, nullptr} pairs, which a lookup of 0 would match, building a
// string from a null pointer. Entries need not be in numeric order. Each text must stay within the
// header's 256-character limit.
constexpr std::array<std::pair<int, const char*>, 30> kTexts{{
    {kPortAlreadyOpen, "The port is already in use by another dial-up connection."},
    {kWrongInfoSpecified, "The connection settings are not valid: the dialling programs rejected them."},
    {kDeviceDoesNotExist,
     "The PPP device does not exist: this system's kernel has no PPP support (/dev/ppp cannot be opened)."},
    {kDeviceTypeDoesNotExist, "The dial-up programs (pppd, pptp, xl2tpd) are not installed on this system."},
    {kPortDisconnected, "A connection to the remote computer could not be established, so the port was closed."},
    {kCannotOpenPhonebook, "The phone book file could not be opened."},
    {kCannotFindPhonebookEntry, "The phone book entry for this connection could not be found."},
    {kCannotWritePhonebook, "The connection files could not be written."},
    {kCorruptPhonebook, "The phone book entry of this connection holds a setting that is not valid."},
    {kDisconnection, "The connection was terminated by the remote computer before it could be completed."},
    {kRemoteDisconnection, "The connection was closed by the remote computer."},
    {kUserDisconnection, "The connection was closed by the user."},
    {kPortNotAvailable, "The connecting device is already in use or is not configured properly."},
    {kUnknown, "An unknown error occurred while dialling."},
    {kFromDevice, "The connecting device reported an error."},
    {kNoConnection, "The connection was dropped."},
    {kAuthenticationFailure, "Access was denied because the user name and/or password is not valid."},
    {kNoDialinPermission, "The account does not have permission to dial in."},
    {kPasswordExpired, "The password of this account has expired."},
    {kPppTimeout, "The connection was terminated because the remote computer did not respond in time."},
    {kPppNoProtocolsConfigured, "No network protocol could be agreed with the remote computer."},
    {kPppLcpTerminated, "The PPP link control protocol was terminated."},
    {kNoLocalEncryption, "This computer does not support the data encryption the connection requires."},
    {kNoRemoteEncryption, "The remote computer does not support the data encryption the connection requires."},
    {kDialAlreadyInProgress, "This connection is already being dialled."},
    {kIpsecNegotiationFailed,
     "The L2TP connection attempt failed because the security layer could not negotiate with the remote "
     "computer."},
    {kIpsecNoPreSharedKey, "The L2TP connection attempt failed because no pre-shared key is stored for it."},
    {kIpsecTimeout, "The L2TP connection attempt failed because security negotiation timed out."},
    {kVpnServerUnreachable,
     "Unable to establish the VPN connection. The VPN server may be unreachable, or security parameters may "
     "not be configured properly for this connection."},
    {kServerNameNotResolved, "The server address of this connection is not valid."},
}};

}  // namespace

std::string ErrorText(int error) {
  // A linear scan over the 30 pairs. If a number appeared twice, the earlier entry would be the
  // one returned.
  for (const auto& [number, text] : kTexts) {
    // The text is copied into the returned string, so callers never hold a pointer into the table.
    if (number == error) return text;
  }
  // Unlisted numbers, negative ones included, get a text such as "Remote access error 999." The
  // longest possible one, for the most negative int, is 32 characters.
  return "Remote access error " + std::to_string(error) + ".";
}

}  // namespace mv::platform::ras
