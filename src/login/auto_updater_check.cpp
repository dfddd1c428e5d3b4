/*
 * Adapts CAutoUpdater to the log-in dialog's UpdateCheck. The outcome and login addresses live in
 * the update module's shared state, which is reset when a check is made and when it is destroyed.
 */
#include "login/auto_updater_check.h"

#include "update/installer.h"

namespace mv::login {

// The codes must match, because State returns update::UpdateState() unchanged.
static_assert(kUpdateHandOff == update::kUpdateHandOff && kUpdateUpToDate == update::kUpdateNothingToDo &&
              kUpdateFailed == update::kUpdateCheckFailed && kUpdateNoVersionFile == update::kUpdateNoVersionFile);

AutoUpdaterCheck::AutoUpdaterCheck(update::BuiltInUpdateAddresses builtIn)
    : updater_(std::make_unique<update::CAutoUpdater>(std::move(builtIn))) {
  update::SetUpdateState(update::kUpdateNotFinished);
  update::ClearPublishedLoginAddresses();
  installFailed_ = update::TakeFailedInstallNote();
  // After a failed install, the updater does not hand off to an installer again.
  if (installFailed_) updater_->SuppressHandOff();
}

AutoUpdaterCheck::~AutoUpdaterCheck() {
  // The worker is gone before the outcome is reset, so it cannot write one afterwards.
  updater_.reset();  // cancels a check that still runs and waits for its worker
  update::SetUpdateState(update::kUpdateNotFinished);
}

bool AutoUpdaterCheck::Start() {
  updater_->Start();
  return true;
}

// kUpdateRunning until the updater has finished.
int AutoUpdaterCheck::State() const { return updater_->Finished() ? update::UpdateState() : kUpdateRunning; }

std::string AutoUpdaterCheck::DownloadPage() const {
  // Empty unless a finished check announced a newer version.
  if (!updater_->Finished() || !updater_->NewerVersionAnnounced()) return {};
  return updater_->DownloadAddress();
}

LoginAddresses AutoUpdaterCheck::Addresses() const {
  return {update::CurrentLoginAddresses(), update::CurrentLoginAddressesStored(), update::NewLoginAddresses(),
          update::NewLoginAddressesStored()};
}

}  // namespace mv::login
