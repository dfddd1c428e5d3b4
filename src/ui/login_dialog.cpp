#include "ui/login_dialog.h"

#include <QKeyEvent>
#include <QPaintEvent>
#include <QLayout>
#include <QStyle>
#include <QTimer>

#include <thread>

#include "app/language.h"
#include "app/paths.h"
#include "app/settings.h"
#include "platform/fs.h"
#include "ui/dialog_texts.h"
#include "ui/window_util.h"
#include "ui/hyperlink.h"
#include "ui/message_box.h"
#include "ui_login_dialog.h"

namespace mv::ui {
namespace {

constexpr int kUpdatePollMs = 2000;
constexpr int kLoginPollMs = 200;
constexpr int kFirstPaintWaitMs = 500;
constexpr const char* kRegisterPage = "/member.php?mod=register";
constexpr const char* kRecoverPage = "/member.php?mod=logging&action=login&viewlostpw=1";

QString Tr(const char* key) { return QString::fromStdString(lang::Translate(key)); }

}  // namespace

CLoginDialog::CLoginDialog(LoginDialogServices services, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::LoginDialog>()), services_(std::move(services)) {
  ui_->setupUi(this);
  // The language's texts replace the template's before the first layout, so
  // a window in English never measures the template's Chinese (which would
  // bring in the CJK font for nothing).
  ApplyDialogTexts(this, "IDD_DIALOG_LOGIN");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setWindowIcon(AppIcon());
  ui_->bannerIcon->setPixmap(AppIcon().pixmap(QSize(44, 44), devicePixelRatio()));
  // The status line may carry the back end's text: never markup.
  ui_->statusLine->setTextFormat(Qt::PlainText);
  // The dialog takes the size its texts need in the chosen language.
  layout()->setSizeConstraint(QLayout::SetFixedSize);

  if (!services_.login) services_.login = [](const std::string&, std::stop_token) { return -1; };
  siteAddress_ = QString::fromUtf8(addr::BuiltInAddresses().site);

  connect(ui_->loginButton, &QPushButton::clicked, this, &CLoginDialog::OnLogin);
  connect(ui_->cancelButton, &QPushButton::clicked, this, &QDialog::reject);
  // Automatic log-in needs the remembered password, and forgetting the
  // password ends automatic log-in.
  connect(ui_->autoLogin, &QCheckBox::clicked, this, [this](bool checked) {
    if (checked && !ui_->rememberPassword->isChecked()) ui_->rememberPassword->setChecked(true);
  });
  connect(ui_->rememberPassword, &QCheckBox::clicked, this, [this](bool checked) {
    if (!checked && ui_->autoLogin->isChecked()) ui_->autoLogin->setChecked(false);
  });
  connect(ui_->userName, &QLineEdit::textChanged, ui_->password, &QLineEdit::clear);
}

CLoginDialog::~CLoginDialog() {
  // Workers end with the window: a log-in or check still running is
  // cancelled (its request abandoned) and waited for, which takes no time.
  loginWorker_.request_stop();
  if (loginWorker_.joinable()) loginWorker_.join();
  updateWaiter_.request_stop();
  if (updateWaiter_.joinable()) updateWaiter_.join();
  updateCheck_.reset();
}

void CLoginDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!initialised_) {
    initialised_ = true;
    OnInitDialog();
    CenterOnScreen(this);
  }
}

void CLoginDialog::OnInitDialog() {
  ShowStatus(Tr("str_checking"), "busy");
  // The check's request (and the HTTP library it loads) would compete with
  // the window's first frame: it starts once that frame is out, or after a
  // while when the window is never painted (minimised, hidden desktop).
  if (services_.makeUpdateCheck) updateCheck_ = services_.makeUpdateCheck();
  QTimer::singleShot(kFirstPaintWaitMs, this, &CLoginDialog::StartAfterFirstPaint);

  ReadSiteAddresses();
  ReadCredentials();

  ui_->userName->setText(QString::fromStdString(login::SavedUserName(record_)));
  ui_->password->setText(QString::fromStdString(login::SavedPassword(record_)));
  ui_->autoLogin->setChecked(record_.autoLogin != 0);
  ui_->rememberPassword->setChecked(record_.rememberPassword != 0);

  ui_->registerLink->SetURL(siteAddress_ + QLatin1String(kRegisterPage));
  ui_->recoverLink->SetURL(siteAddress_ + QLatin1String(kRecoverPage));

  ApplyDialogTexts(this, "IDD_DIALOG_LOGIN");
}

void CLoginDialog::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  // Runs once the frame this paint belongs to has been handed to the screen.
  if (initialised_ && !started_) QTimer::singleShot(0, this, &CLoginDialog::StartAfterFirstPaint);
}

void CLoginDialog::StartAfterFirstPaint() {
  if (started_) return;
  started_ = true;
  if (!updateCheck_ || !updateCheck_->Start()) updateCheck_.reset();
  // A log-in pressed meanwhile polls the check itself.
  else if (!waitingForUpdate_) updateTimer_.start(kUpdatePollMs, this);
  // Once after an install that failed; this start does not hand over again.
  if (updateCheck_ && updateCheck_->LastInstallFailed())
    QTimer::singleShot(0, this, [] { DoMessageBox(Tr("msg_update_failed")); });
  // Automatic log-in comes after the check has started, which it waits for.
  if (ui_->autoLogin->isChecked()) OnLogin();
}

void CLoginDialog::ReadSiteAddresses() {
  if (!fs::PathExists(paths::kVersionIni)) return;
  if (auto site = addr::ReadScrambledUrl(paths::kVersionIni, "site", "site未知")) {
    siteAddress_ = QString::fromStdString(*site);
    addr::SetCurrentSite(*site);
  }
}

void CLoginDialog::ReadCredentials() {
  if (login::ReadCredentials(paths::kUsrDb, record_) && services_.storeConnectionType)
    services_.storeConnectionType(record_.connectionType);
}

void CLoginDialog::OnLogin() {
  // One log-in at a time: a press while one runs is ignored.
  if (loginStatus_ == login::kLoginRunning) return;
  const QString name = ui_->userName->text();
  const QString password = ui_->password->text();
  if (name.isEmpty()) {
    DoMessageBox(Tr("msg_username_null"));
    return;
  }
  if (password.isEmpty()) {
    DoMessageBox(Tr("msg_pwd_null"));
    return;
  }
  if (services_.storeLogin) services_.storeLogin(name.toStdString(), password.toStdString());

  const bool autoLogin = ui_->autoLogin->isChecked();
  const bool remember = ui_->rememberPassword->isChecked();
  login::AutoLoginChoice().store(autoLogin ? 1 : 0);
  login::RememberPasswordChoice().store(remember ? 1 : 0);
  login::FillRecord(record_, name.toStdString(), password.toStdString(), autoLogin, remember);
  (void)login::WriteCredentials(paths::kUsrDb, record_);

  loginStatus_ = login::kLoginRunning;
  loginTimer_.start(kLoginPollMs, this);
  if (updateCheck_ && !updateHandled_) {
    // The log-in goes on once the check has ended and its outcome has been
    // dealt with; the window stays responsive meanwhile.
    updateTimer_.stop();
    waitingForUpdate_ = true;
    if (!updateWaiter_.joinable()) {
      updateWaiter_ = std::jthread([this, check = updateCheck_.get(), ended = workerEnded_](std::stop_token stop) {
        // Short slices only so that a window closed meanwhile is not held.
        while (!stop.stop_requested() && !check->WaitEnded(std::chrono::milliseconds(20))) {
        }
        if (!stop.stop_requested()) (void)ended->Post([this] { PollLogin(); });
      });
    }
    return;
  }
  StartLoginWorker();
}

void CLoginDialog::StartLoginWorker() {
  const login::LoginAddresses addresses = updateCheck_ ? updateCheck_->Addresses() : login::LoginAddresses{};
  job_ = std::make_shared<login::LoginJob>(addresses, services_.login);
  // Replacing the worker joins the previous one, which has ended already.
  loginWorker_ = std::jthread([this, job = job_, ended = workerEnded_](std::stop_token cancel) {
    job->Run(std::move(cancel));
    (void)ended->Post([this] { PollLogin(); });
  });
}

bool CLoginDialog::HandleUpdateOutcome() {
  if (!updateCheck_ || updateHandled_) return true;
  const int state = updateCheck_->State();
  if (state == login::kUpdateRunning) return true;
  updateTimer_.stop();
  updateHandled_ = true;
  switch (state) {
    case login::kUpdateHandOff:
      DoMessageBox(Tr("msg_need_update"));
      if (services_.startUpdater && services_.startUpdater()) {
        loginTimer_.stop();
        reject();
        return false;
      }
      // Without its updater the update cannot go in: the program goes on
      // as it is, and the next start tries again.
      DoMessageBox(Tr("msg_update_start_err"));
      ShowStatus(QString());
      break;
    case login::kUpdateUpToDate:
      ShowStatus(QString());
      if (const std::string page = updateCheck_->DownloadPage(); !page.empty()) {
        // A copy that may not update itself: the user gets the new version
        // from the download page.
        DoMessageBox(Tr("msg_new_version_download"));
        if (services_.openDownloadPage) services_.openDownloadPage(page);
        else CHyperLink::GotoURL(QString::fromStdString(page), 1, this, [](int) {});
      }
      break;
    case login::kUpdateFailed:
      DoMessageBox(Tr("msg_checkupdate_err"));
      break;
    case login::kUpdateNoVersionFile:
      DoMessageBox(Tr("msg_noversion"));
      break;
    default:
      break;
  }
  return true;
}

void CLoginDialog::PollLogin() {
  if (waitingForUpdate_) {
    // A check that could not start counts as ended.
    if (updateCheck_ && updateCheck_->State() == login::kUpdateRunning) return;
    waitingForUpdate_ = false;
    if (!HandleUpdateOutcome()) return;
    StartLoginWorker();
    return;
  }
  if (!job_) return;
  if (auto line = job_->TakeStatusLine()) ShowStatus(QString::fromStdString(*line), "busy");
  loginStatus_ = job_->Status();
  switch (loginStatus_) {
    case login::kLoginIdle:
    case login::kLoginRunning:
      return;
    case login::kLoginAccepted:
      loginTimer_.stop();
      job_.reset();
      accept();
      return;
    case login::kLoginRefused: {
      // Without any address tried, an earlier run's text does not belong here.
      const std::string message = services_.loginMessage && job_->Tried() ? services_.loginMessage() : std::string();
      ShowStatus(QStringLiteral("%1:%2").arg(Tr("str_logfailed"), QString::fromStdString(message)), "error");
      break;
    }
    case login::kLoginNameNotResolved:
      ShowStatus(Tr("str_login_domerr"), "error");
      break;
    case login::kLoginTimeOut:
      ShowStatus(Tr("str_login_timeout"), "error");
      break;
    default:
      ShowStatus(Tr("str_login_neterr"), "error");
      break;
  }
  loginTimer_.stop();
  job_.reset();
}

void CLoginDialog::ShowStatus(const QString& text, const char* severity) {
  ui_->statusLine->setText(text);
  if (ui_->statusLine->property("severity").toByteArray() == severity) return;
  ui_->statusLine->setProperty("severity", QByteArray(severity));
  ui_->statusLine->style()->unpolish(ui_->statusLine);
  ui_->statusLine->style()->polish(ui_->statusLine);
}

void CLoginDialog::timerEvent(QTimerEvent* event) {
  if (event->timerId() == updateTimer_.timerId()) HandleUpdateOutcome();
  else if (event->timerId() == loginTimer_.timerId()) PollLogin();
  else QDialog::timerEvent(event);
}

void CLoginDialog::keyPressEvent(QKeyEvent* event) {
  // Escape never closes the dialog; only the cancel button does.
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace mv::ui
