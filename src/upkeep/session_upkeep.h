#pragma once
// Keeping the main window in step with the subscriber's account while it is
// open: the account fields, the message-flag poll, the user-info refresh, the
// forced off-line and the account refresh after a language change.
//
// Every exchange is one request with a session of its own on a detached
// worker. Workers report to the window through `UpkeepWindow`, which they
// hold weakly: a window that is gone (or has dropped its reporter) gets
// nothing. The window's side must queue each call to its own thread; the
// calls of one worker arrive in the order of its steps.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace mv::upkeep {

// Timer ids of the main window.
inline constexpr int kMessageFlagTimer = 1034;
inline constexpr int kUserInfoTimer = 1036;

// Periods of the upkeep. Only tests change them.
struct Timings {
  std::chrono::milliseconds minute{60000};           // unit of notifyInterval
  std::chrono::milliseconds userInfoPeriod{600000};  // timer 1036
  std::chrono::milliseconds latencyHold{10000};      // button 1021 stays disabled at least this long
  std::chrono::milliseconds holdPoll{50};
};
Timings CurrentTimings();
void SetTimingsForTest(const Timings& timings);

// The account fields of a user record, as the window shows them.
struct AccountFields {
  std::string userName;   // 1076
  std::string plan;       // 1008
  std::string traffic;    // 1009
  std::string expiry;     // 1010
  std::string lastLogin;  // 1011
  std::string accountType;
  int notifyInterval = 0;  // minutes between message-flag requests
};
// Missing or empty values read as the text of "str_unknown"; the account
// type is empty then. `previousInterval` stays when "notifyinterval" is
// missing; 0 becomes 3.
AccountFields ReadAccountFields(std::string_view record, int previousInterval);

// "free", "vipTraffic" and "experience" refresh their fields (exact match).
bool RefreshesUserInfo(std::string_view accountType);

// Timer 1034's period for an interval; zero for none (interval <= 0); at
// most INT_MAX ms, the longest a timer takes.
std::chrono::milliseconds MessageFlagPeriod(int notifyInterval);

// What the workers ask of the window. Called on worker threads.
class UpkeepWindow {
 public:
  virtual ~UpkeepWindow() = default;
  // Store the address as the next pop-up note and open it.
  virtual void OpenPopNote(const std::string& url) = 0;
  // Show the account fields of a refreshed user record (ReadAccountFields
  // with the window's own notifyInterval).
  virtual void ShowAccountRecord(const std::string& record) = 0;
  // The user-info refresh holds the latency-test button 1021 disabled...
  virtual void HoldLatencyButton() = 0;
  // ...and lets it go once the hold is over. Whether the button is enabled
  // again (not while a tunnel is up) is decided on the window's thread, with
  // the window's own state at that moment.
  virtual void ReleaseLatencyButton() = 0;
  // A plain message box with this (translated) text.
  virtual void ShowMessage(const std::string& text) = 0;
  // LoginAnswer has been replaced by an accepted refresh: refill the list
  // and, when the last latency run had completed, start a new one.
  virtual void AccountRefreshed() = 0;
};

using WindowRef = std::weak_ptr<UpkeepWindow>;

// The worker bodies. Each blocks for its one request; run them on a worker
// thread (the Start… functions below do).
//
// Message flag: POST to SiteBase + "/winmessageflag.php"; a notice or
// message opens a pop-up note.
void MessageFlagWorker(const WindowRef& window);
// User info: holds 1021, POSTs to AcceptedLoginUrl, shows the fields of an
// accepted answer, and releases the button after at least `latencyHold`. An
// answer without "|" takes the same way out, so the button is never left
// disabled for good.
void UserInfoWorker(const WindowRef& window);
// Force off-line: POST to SiteBase + "/WinClientKillUser.php"; the answer's
// message, if any, in a box. The tunnel is not touched.
void ForceOfflineWorker(const WindowRef& window, const std::string& nasIp, const std::string& framedIp);
// Account refresh: the log-in request with `locale` to AcceptedLoginUrl; an
// accepted answer becomes LoginAnswer and the window refills.
void AccountRefreshWorker(const WindowRef& window, const std::string& locale);

void StartMessageFlagWorker(WindowRef window);
void StartUserInfoWorker(WindowRef window);
void StartForceOfflineWorker(WindowRef window, std::string nasIp, std::string framedIp);
void StartAccountRefreshWorker(WindowRef window, std::string locale);

// Abandons the requests of the workers running now (the program is leaving):
// each ends at once, as after a failed request.
void CancelUpkeepWorkers();

// Waits until every started worker has ended. For tests and an orderly exit.
bool WaitForUpkeepWorkers(std::chrono::milliseconds timeout);

}  // namespace mv::upkeep
