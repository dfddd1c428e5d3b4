/*
 * Runs one log-in attempt for the log-in dialog. LoginJob::Run tries the fresh address list
 * through the injected login function, but only when it differs from the current list, and then
 * the current list. It leaves the outcome in atomic fields that the dialog polls. The status
 * starts as kLoginRunning and Finish writes the final value last. A cancel request makes Run
 * return at once, with no status and no ini write.
 */
#include "login/login_worker.h"

#include "app/language.h"
#include "app/log.h"
#include "app/paths.h"
#include "platform/ini_store.h"

namespace mv::login {
namespace {

void StoreLoginUrl(const std::string& stored) {
  (void)ini::WriteString(paths::kVersionIni, "URL", "loginURL", stored);
}

}  // namespace

int LoginStatusFromResult(int result) {
  // Maps the raw result to a status. For example, 12002 becomes kLoginTimeOut (6), while -1, -2
  // and 12029 all fall to kLoginNetError.
  switch (result) {
    case 0:
      return kLoginAccepted;
    case 1:
      return kLoginRefused;
    case 12007:
      return kLoginNameNotResolved;
    case 12002:
      return kLoginTimeOut;
    default:
      return kLoginNetError;
  }
}

std::optional<std::string> LoginJob::TakeStatusLine() {
  // The exchange hands back the pending text and leaves nullopt behind, so the dialog receives
  // each status line only once.
  return statusLine_.With([](std::optional<std::string>& v) { return std::exchange(v, std::nullopt); });
}

void LoginJob::Run(std::stop_token cancel) {
  const LoginAddresses& a = addresses_;
  if (a.fresh.empty() && a.current.empty()) {
    log::WriteLogLine("无法获取任何loginUrl信息");
    Finish(kLoginRefused);
    return;
  }
  statusLine_.Set(lang::Translate("str_loging"));
  tried_.store(true);

  // When the fresh list equals the current one, this first try is skipped, so no list is tried
  // twice.
  if (!a.fresh.empty() && a.fresh != a.current) {
    const int fresh = login_(a.fresh, cancel);
    // This returns without Finish, so Status stays kLoginRunning for a cancelled run.
    if (cancel.stop_requested()) return;
    if (fresh == 0) {
      // The addresses that worked become the current ones.
      StoreLoginUrl(a.freshStored);
      Finish(kLoginAccepted);
      return;
    }
  }
  // Reached after the fresh try failed or was skipped. Without a current list the run reports a
  // refusal, whatever the fresh try returned.
  if (a.current.empty()) {
    log::WriteLogLine("无法获取本地LoginUrl信息");
    Finish(kLoginRefused);
    return;
  }
  const int result = login_(a.current, cancel);
  if (cancel.stop_requested()) return;
  const int status = LoginStatusFromResult(result);
  // The current list's stored form is written back even when this log-in failed.
  if (!a.currentStored.empty()) StoreLoginUrl(a.currentStored);
  Finish(status);
}

}  // namespace mv::login
