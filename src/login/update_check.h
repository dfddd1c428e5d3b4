#pragma once
// The update check as the log-in dialog drives it: started once when the
// dialog opens, polled for its outcome, and asked for the log-in addresses
// it published.
#include <chrono>
#include <string>
#include <thread>

#include "login/login_worker.h"

namespace mv::login {

// UpdateState values.
inline constexpr int kUpdateRunning = 0;
inline constexpr int kUpdateHandOff = 1;
inline constexpr int kUpdateUpToDate = 2;
inline constexpr int kUpdateFailed = 3;
inline constexpr int kUpdateNoVersionFile = 4;

class UpdateCheck {
 public:
  virtual ~UpdateCheck() = default;
  // Starts the check on its own thread. False: no check runs.
  [[nodiscard]] virtual bool Start() = 0;
  // 0 until the check has ended, then its outcome 1 to 4.
  virtual int State() const = 0;
  // Waits up to `timeout` for the check's end; true once it has ended. A
  // check that cannot be waited on is looked at after the time.
  virtual bool WaitEnded(std::chrono::milliseconds timeout) const {
    std::this_thread::sleep_for(timeout);
    return State() != kUpdateRunning;
  }
  // The published log-in addresses; meaningful once State() is not 0.
  virtual LoginAddresses Addresses() const = 0;
  // True when the install the last start handed over failed: the dialog
  // says so once, and this check does not hand over again.
  virtual bool LastInstallFailed() const { return false; }
  // Once the check has ended: where the user downloads a newer version this
  // copy may not install itself; "" when there is nothing to announce.
  virtual std::string DownloadPage() const { return {}; }
};

}  // namespace mv::login
