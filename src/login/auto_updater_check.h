#pragma once
// The update check of the program (CAutoUpdater) as the log-in dialog
// drives it.
#include <memory>

#include "login/update_check.h"
#include "update/auto_updater.h"

namespace mv::login {

class AutoUpdaterCheck : public UpdateCheck {
 public:
  // A new check: the outcome and the published addresses start empty. The
  // note of a failed install is taken here (once).
  explicit AutoUpdaterCheck(update::BuiltInUpdateAddresses builtIn = update::BuiltInUpdateAddresses::FromBuild());
  // Cancels a check that still runs and waits for its worker, then sets the
  // outcome back to 0.
  ~AutoUpdaterCheck() override;

  bool Start() override;
  int State() const override;
  bool WaitEnded(std::chrono::milliseconds timeout) const override { return updater_->WaitFor(timeout); }
  LoginAddresses Addresses() const override;
  bool LastInstallFailed() const override { return installFailed_; }
  std::string DownloadPage() const override;

 private:
  std::unique_ptr<update::CAutoUpdater> updater_;
  bool installFailed_ = false;
};

}  // namespace mv::login
