#pragma once
// The system's DNS cache.
namespace mv::platform {

// Starts the system's flush of its DNS cache and does not wait for it: 0
// once it was started, else why it could not be (an errno value).
[[nodiscard]] int StartDnsCacheFlush();

}  // namespace mv::platform
