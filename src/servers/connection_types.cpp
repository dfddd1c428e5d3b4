/*
 * Maps connection-type numbers to names and turns an account type and a remembered type into the
 * radio state the main window applies; the struct's defaults already describe PPTP.
 */
#include "servers/connection_types.h"

namespace mv::servers {

std::string ConnectionTypeName(int type) {
  switch (type) {
    case 1: return "PPTP";
    case 3: return "L2TP";
    case 4: return "Openvpn_UDP";
    case 5: return "Openvpn_TCP";
    default: return "";
  }
}

AllowedConnectionTypes SetAllowedConnectionTypes(std::string_view accountType, int rememberedType) {
  AllowedConnectionTypes a;
  // Only the exact text "free" turns OpenVPN off; a remembered OpenVPN type is still selected
  // below.
  a.openVpnEnabled = accountType != "free";
  switch (rememberedType) {
    case 3:
      a.selectedType = 3;
      a.checkedRadio = kRadioL2tp;
      a.tipKey = "str_con_type_tip_1";
      break;
    case 4:
      a.selectedType = 4;
      a.checkedRadio = kRadioOpenVpnUdp;
      a.tipKey = "str_con_type_tip_2";
      break;
    case 5:
      a.selectedType = 5;
      a.checkedRadio = kRadioOpenVpnTcp;
      a.tipKey = "str_con_type_tip_3";
      break;
    default:  // 1, or nothing (0) or anything unknown remembered: PPTP in full
      break;
  }
  return a;
}

}  // namespace mv::servers
