#pragma once
// The TAP device OpenVPN uses.
#include "platform/tunnel_tools.h"

namespace mv::tunnel {

inline constexpr const char* kTapDeviceName = platform::tap::kDeviceName;

// Makes sure the device exists, installing it when it does not. Sets
// `tapPresent` and signals `tapDoneEvent` before it returns, on every path.
void EnsureTapAdapter();

// Removes the device and reports the outcome as a status text.
void RemoveTapAdapter();

}  // namespace mv::tunnel
