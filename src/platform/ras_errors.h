#pragma once
// Remote-access error numbers the dialer reports, and their English texts.
// The numbers are the ones the dial-up callers compare against; the Linux
// dialer maps pppd, xl2tpd and IKE failures onto them.
#include <string>

namespace mv::platform::ras {

inline constexpr int kPortAlreadyOpen = 602;
inline constexpr int kWrongInfoSpecified = 604;
inline constexpr int kDeviceDoesNotExist = 608;      // no kernel PPP support
inline constexpr int kDeviceTypeDoesNotExist = 609;  // dialling programs missing
inline constexpr int kPortDisconnected = 619;
inline constexpr int kCannotOpenPhonebook = 621;
inline constexpr int kCannotFindPhonebookEntry = 623;
inline constexpr int kCannotWritePhonebook = 624;
inline constexpr int kCorruptPhonebook = 625;
inline constexpr int kDisconnection = 628;
inline constexpr int kRemoteDisconnection = 629;
inline constexpr int kUserDisconnection = 631;
inline constexpr int kPortNotAvailable = 633;
inline constexpr int kUnknown = 635;
inline constexpr int kFromDevice = 651;
inline constexpr int kNoConnection = 668;
inline constexpr int kAuthenticationFailure = 691;
inline constexpr int kNoDialinPermission = 649;
inline constexpr int kPasswordExpired = 648;
inline constexpr int kPppTimeout = 718;
inline constexpr int kPppNoProtocolsConfigured = 720;
inline constexpr int kPppLcpTerminated = 734;
inline constexpr int kNoLocalEncryption = 741;
inline constexpr int kNoRemoteEncryption = 742;
inline constexpr int kDialAlreadyInProgress = 756;
inline constexpr int kIpsecNegotiationFailed = 789;
inline constexpr int kIpsecNoPreSharedKey = 781;
inline constexpr int kIpsecTimeout = 792;
inline constexpr int kVpnServerUnreachable = 800;
inline constexpr int kServerNameNotResolved = 868;

// The English text for an error number: a generic one naming the number
// when it is not one of ours. Never longer than 256 characters.
std::string ErrorText(int error);

}  // namespace mv::platform::ras
