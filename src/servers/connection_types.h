#pragma once
// The connection-type names and the choice of connection types an account
// may use when the main window opens.
#include <string>
#include <string_view>

namespace mv::servers {

// "PPTP" (1), "L2TP" (3), "Openvpn_UDP" (4), "Openvpn_TCP" (5); "" otherwise.
std::string ConnectionTypeName(int type);

// Radio button ids of the four connection types.
inline constexpr int kRadioPptp = 1016;
inline constexpr int kRadioL2tp = 1017;
inline constexpr int kRadioOpenVpnUdp = 1018;
inline constexpr int kRadioOpenVpnTcp = 1051;

// What the main window applies to its connection-type radios: uncheck 1016,
// 1017 and 1018; disable 1018 and 1051 when `openVpnEnabled` is false; take
// `selectedType`, check `checkedRadio` and show the translation of `tipKey`
// in control 1037.
struct AllowedConnectionTypes {
  bool openVpnEnabled = true;
  int selectedType = 1;
  int checkedRadio = kRadioPptp;
  std::string tipKey = "str_con_type_tip_0";
};

// For the account type (exactly "free" disables OpenVPN) and the type
// remembered from the last run: a known remembered type is selected (an
// OpenVPN one even for a "free" account, checked but disabled); anything
// else selects PPTP.
AllowedConnectionTypes SetAllowedConnectionTypes(std::string_view accountType, int rememberedType);

}  // namespace mv::servers
