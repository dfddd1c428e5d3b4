#pragma once
// The persistent TAP device OpenVPN uses.
namespace mv::tunnel {

inline constexpr const char* kTapDeviceName = "marevo0";

// Makes sure the device exists, creating it when it does not. Sets
// `tapPresent` and signals `tapDoneEvent` before it returns, on every path.
void EnsureTapAdapter();

// Removes the device and reports the outcome as a status text.
void RemoveTapAdapter();

}  // namespace mv::tunnel
