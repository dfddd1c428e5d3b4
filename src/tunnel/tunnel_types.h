#pragma once
// Connection types (the list of the server model).
namespace mv::tunnel {

inline constexpr int kTypePptp = 1;
inline constexpr int kTypeL2tp = 3;
inline constexpr int kTypeOpenVpnUdp = 4;
inline constexpr int kTypeOpenVpnTcp = 5;

}  // namespace mv::tunnel
