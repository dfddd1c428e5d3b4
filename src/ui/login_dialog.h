#pragma once
// The first window: user name and password, the saved log-in, automatic
// log-in, the update check's outcome, and the log-in itself on a worker.
#include <QBasicTimer>
#include <QDialog>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "login/credentials.h"
#include "login/login_worker.h"
#include "login/update_check.h"
#include "ui/report_inbox.h"

namespace Ui {
class LoginDialog;
}

namespace mv::ui {

class CHyperLink;

// What the dialog needs from the rest of the program; the application fills
// it with the real parts, tests with their own.
struct LoginDialogServices {
  // Makes the update check; nullptr: no check runs.
  std::function<std::unique_ptr<login::UpdateCheck>()> makeUpdateCheck;
  // Logs in over a ";" list of log-in addresses (0 accepted, 1 refused, else
  // a transport error number); gives up at once when cancelled.
  login::LoginFunction login;
  // The back end's text of the last refusal.
  std::function<std::string()> loginMessage;
  // Keeps the user name and password for the session.
  std::function<void(const std::string& userName, const std::string& password)> storeLogin;
  // Takes the connection type last used from the saved log-in.
  std::function<void(int)> storeConnectionType;
  // Starts the updater; false when it could not be started.
  std::function<bool()> startUpdater;
  // Opens the page where a newer version is downloaded (the link path);
  // unset: CHyperLink::GotoURL.
  std::function<void(const std::string& address)> openDownloadPage;
};

class CLoginDialog : public QDialog {
  Q_OBJECT

 public:
  explicit CLoginDialog(LoginDialogServices services, QWidget* parent = nullptr);
  ~CLoginDialog() override;

  int LoginStatus() const { return loginStatus_; }
  QString SiteAddress() const { return siteAddress_; }
  // The state of the update check as the dialog last handled it.
  bool UpdateOutcomeHandled() const { return updateHandled_; }

  // The log-in button's handler (also the automatic log-in).
  void OnLogin();

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void OnInitDialog();
  // Starts the update check, then the automatic log-in; once.
  void StartAfterFirstPaint();
  void ReadSiteAddresses();
  void ReadCredentials();
  void StartLoginWorker();
  void PollLogin();
  // Reacts to a finished update check once; false when it closed the dialog.
  bool HandleUpdateOutcome();
  void ShowStatus(const QString& text, const char* severity = "");

  std::unique_ptr<Ui::LoginDialog> ui_;
  LoginDialogServices services_;
  std::unique_ptr<login::UpdateCheck> updateCheck_;
  bool updateHandled_ = false;
  bool waitingForUpdate_ = false;
  int loginStatus_ = login::kLoginIdle;
  std::shared_ptr<login::LoginJob> job_;
  // Where the worker says it has ended, so the outcome is taken at once
  // rather than at the next tick; made before the worker, gone after it.
  std::shared_ptr<ReportInbox> workerEnded_ = ReportInbox::Create(this);
  // The log-in worker: cancelled and joined when the dialog goes, so it
  // never outlives the window (nor writes anything while the program ends).
  std::jthread loginWorker_;
  // Waits for the update check's end while a log-in waits for it, and says
  // so at once; stopped and joined before the check goes.
  std::jthread updateWaiter_;
  QString siteAddress_;
  login::CredentialRecord record_;
  bool initialised_ = false;
  bool started_ = false;
  QBasicTimer updateTimer_;  // id 1029, every 2000 ms
  QBasicTimer loginTimer_;   // id 1030, every 200 ms
};

}  // namespace mv::ui
