/*
 * Runs each account exchange of the main window as one POST on a worker that never blocks the
 * caller. Every Start… function copies its arguments into a lambda run by one process-wide
 * WorkerGroup. Each request takes the stop token of the stop source current when the request
 * begins. CancelUpkeepWorkers stops that source and puts a fresh one in its place, so only
 * requests already under way are cut off. Results reach the window only through Report or a lock
 * of the weak reference, so nothing is delivered once the window has gone.
 */
#include "upkeep/session_upkeep.h"

#include <algorithm>
#include <functional>
#include <stop_token>
#include <utility>

#include "app/session.h"
#include "app/guarded.h"
#include "app/language.h"
#include "app/worker_group.h"
#include "net/account.h"
#include "net/http_client.h"

namespace mv::upkeep {
namespace {

// A single shared copy behind Guarded, so tests can change the periods while workers read them.
Guarded<Timings>& TimingStore() {
  static Guarded<Timings> t;
  return t;
}

WorkerGroup& Workers() {
  static auto* w = new WorkerGroup;  // workers may outlive static destruction
  return *w;
}

// Requests of the workers running now; replaced by each cancel so that
// workers started later are not affected.
Guarded<std::stop_source>& Stops() {
  static auto* s = new Guarded<std::stop_source>;
  return *s;
}

template <typename F>
void StartDetached(F&& body) {
  // The std::function wrapper needs a copyable body, which is why the Start… lambdas capture by
  // value.
  Workers().Start(std::function<void()>(std::forward<F>(body)));
}

// Runs `f` on the window if it still exists.
template <typename F>
void Report(const WindowRef& window, F&& f) {
  if (auto w = window.lock()) std::forward<F>(f)(*w);
}

std::stop_token CurrentStopToken() {
  // The token is taken under the guard at request time, so a cancel that has already swapped the
  // source does not reach requests started afterwards.
  return Stops().With([](std::stop_source& s) { return s.get_token(); });
}

int Post(const std::string& url, const std::string& body, std::string& answer) {
  net::HttpSessionHolder holder(CurrentStopToken());  // one session per request
  return net::HttpPostForm(holder, url, body, answer);
}

}  // namespace

Timings CurrentTimings() { return TimingStore().Get(); }
void SetTimingsForTest(const Timings& timings) { TimingStore().Set(timings); }

AccountFields ReadAccountFields(std::string_view record, int previousInterval) {
  AccountFields f;
  f.userName = net::GetUserField(record, "username,");
  f.plan = net::GetUserField(record, "srvname,");
  f.traffic = net::GetUserField(record, "comblimit,");
  f.expiry = net::GetUserField(record, "expiration,");
  f.lastLogin = net::GetUserField(record, "LastLoginTime,");
  // Unlike the shown fields, a missing account type stays empty instead of taking the fallback
  // text.
  f.accountType = net::FindUserField(record, "srvtype,").value_or("");
  f.notifyInterval = net::ReadNotifyInterval(record, previousInterval);
  return f;
}

bool RefreshesUserInfo(std::string_view accountType) {
  return accountType == "free" || accountType == "vipTraffic" || accountType == "experience";
}

std::chrono::milliseconds MessageFlagPeriod(int notifyInterval) {
  if (notifyInterval <= 0) return std::chrono::milliseconds(0);
  // The interval is the back end's: a timer counts at most INT_MAX ms.
  constexpr std::chrono::milliseconds kLongest{2147483647};
  // The interval is counted in minutes; 10 gives 600000 ms. A value such as 40000 would give
  // 2400000000 ms, so the result is capped at kLongest.
  return std::min(CurrentTimings().minute * static_cast<std::chrono::milliseconds::rep>(notifyInterval), kLongest);
}

void MessageFlagWorker(const WindowRef& window) {
  const std::string user = session::UserName();
  const std::string password = session::Password();
  const std::string siteBase = net::SiteBase();
  std::string answer;
  if (Post(net::MessageFlagUrl(siteBase), net::MessageFlagRequestBody(user, password), answer) != 0) return;
  if (answer.empty()) return;
  const auto url = net::MessageFlagPopupUrl(answer, siteBase, user, net::PasswordHash(password));
  if (!url) return;
  Report(window, [&](UpkeepWindow& w) { w.OpenPopNote(*url); });
}

void UserInfoWorker(const WindowRef& window) {
  // Returns before holding the button when the window has already gone.
  if (window.expired()) return;
  const Timings timings = CurrentTimings();
  // The hold counts from before the request, so a slow request shortens the wait that follows it.
  const auto start = std::chrono::steady_clock::now();
  Report(window, [](UpkeepWindow& w) { w.HoldLatencyButton(); });
  std::string answer;
  const int result = Post(net::AcceptedLoginUrl(),
                          net::UserInfoRequestBody(session::UserName(), session::Password(), lang::CurrentLanguage()), answer);
  if (result == 0) {
    if (auto record = net::ReadUserInfoAnswer(answer))
      Report(window, [&](UpkeepWindow& w) { w.ShowAccountRecord(*record); });
  }
  while (std::chrono::steady_clock::now() - start <= timings.latencyHold) {
    // Polls every `holdPoll` so a closed window ends the worker early; the release is then
    // skipped, since no window remains to receive it.
    if (window.expired()) return;
    std::this_thread::sleep_for(timings.holdPoll);
  }
  Report(window, [](UpkeepWindow& w) { w.ReleaseLatencyButton(); });
}

void ForceOfflineWorker(const WindowRef& window, const std::string& nasIp, const std::string& framedIp) {
  std::string answer;
  const int result = Post(net::KillUserUrl(net::SiteBase()),
                          net::KillUserRequestBody(session::UserName(), session::Password(), nasIp, framedIp), answer);
  if (result != 0) return;
  const std::string message = net::KillUserMessage(answer);
  if (message.empty()) return;
  Report(window, [&](UpkeepWindow& w) { w.ShowMessage(message); });
}

void AccountRefreshWorker(const WindowRef& window, const std::string& locale) {
  std::string answer;
  const int result = Post(net::AcceptedLoginUrl(),
                          net::LoginRequestBody(session::UserName(), session::Password(), locale), answer);
  if (result != 0) return;
  // A window that has gone keeps the old answer as well: the session is over.
  auto w = window.lock();
  if (!w) return;
  if (!net::ApplyAccountRefreshAnswer(answer)) return;
  w->AccountRefreshed();
}

void StartMessageFlagWorker(WindowRef window) {
  StartDetached([window = std::move(window)] { MessageFlagWorker(window); });
}
void StartUserInfoWorker(WindowRef window) {
  StartDetached([window = std::move(window)] { UserInfoWorker(window); });
}
void StartForceOfflineWorker(WindowRef window, std::string nasIp, std::string framedIp) {
  // The strings are moved into the lambda, so the worker owns its own copies after the caller
  // returns.
  StartDetached([window = std::move(window), nasIp = std::move(nasIp), framedIp = std::move(framedIp)] {
    ForceOfflineWorker(window, nasIp, framedIp);
  });
}
void StartAccountRefreshWorker(WindowRef window, std::string locale) {
  StartDetached([window = std::move(window), locale = std::move(locale)] { AccountRefreshWorker(window, locale); });
}

void CancelUpkeepWorkers() {
  Stops().With([](std::stop_source& s) {
    // The old source is stopped before it is replaced; the workers that hold its tokens still see
    // the stop.
    s.request_stop();
    s = std::stop_source();
  });
}

// Returns what WaitIdle reports; false presumably means the timeout passed with workers still
// running.
bool WaitForUpkeepWorkers(std::chrono::milliseconds timeout) { return Workers().WaitIdle(timeout); }

}  // namespace mv::upkeep
