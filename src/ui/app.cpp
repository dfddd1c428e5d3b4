#include "ui/app.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QLibraryInfo>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QTimer>
#include <QTranslator>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/language.h"
#include "app/paths.h"
#include "app/session.h"
#include "app/startup.h"
#include "login/auto_updater_check.h"
#include "update/installer.h"
#include "net/account.h"
#include "platform/spawn.h"
#include "platform/termination_signals.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/workers.h"
#include "ui/main_dialog.h"
#include "ui/message_box.h"
#include "ui/window_util.h"
#include "upkeep/session_upkeep.h"

namespace mv::ui {
namespace {

}  // namespace

QString MissingConfigText() {
  const std::string code = startup::DetectSystemLanguage();
  if (code == "chs") return QStringLiteral("找不到文件夹“config”。请从程序的安装文件夹启动 marevo。");
  if (code == "cht") return QStringLiteral("找不到資料夾「config」。請從程式的安裝資料夾啟動 marevo。");
  return QStringLiteral("The folder \"config\" was not found. Please start marevo from its installation folder.");
}

CTesvorClientApp::CTesvorClientApp() : loginServices_(DefaultLoginServices()) {
  connect(&instance_, &SingleInstance::raiseRequested, this, &CTesvorClientApp::RaiseWindow);
  connect(&instance_, &SingleInstance::languageRequested, this, &CTesvorClientApp::SwitchLanguage);
}

CTesvorClientApp::~CTesvorClientApp() = default;

void CTesvorClientApp::OnTerminationSignal() {
  const int signal = signals_ ? signals_->Take() : 0;
  if (signal == 0 || ending_) return;
  ending_ = true;
  std::fprintf(stderr, "marevo: signal %d: leaving\n", signal);
  if (loginDialog_) {
    loginDialog_->reject();
  } else if (mainDialog_) {
    // A tunnel up or coming up goes down through its engine first, for at
    // most this long.
    mainDialog_->EndNow(std::chrono::seconds(10));
  } else {
    pendingEnd_ = true;
  }
}

QMessageBox::StandardButton CTesvorClientApp::DoMessageBox(const QString& text, QMessageBox::StandardButtons buttons,
                                                           QMessageBox::Icon icon) {
  return ui::DoMessageBox(text, buttons, icon);
}

LoginDialogServices CTesvorClientApp::DefaultLoginServices(update::BuiltInUpdateAddresses builtIn) {
  LoginDialogServices s;
  s.makeUpdateCheck = [builtIn] { return std::make_unique<login::AutoUpdaterCheck>(builtIn); };
  s.login = [](const std::string& urlList, std::stop_token cancel) { return net::LoginToServers(urlList, cancel); };
  s.loginMessage = [] { return net::LoginMessage(); };
  // Held once for the session: the account requests and the tunnels read
  // the same values.
  s.storeLogin = [](const std::string& name, const std::string& password) { session::SetLogin(name, password); };
  s.storeConnectionType = [](int type) { session::SetConnectionType(type); };
  s.startUpdater = [] {
    const std::string folder = QDir::currentPath().toStdString();
    const int error = proc::StartDetached(folder + "/" + paths::kUpdaterProgram, {update::kUpdaterArgument}, folder);
    if (error != 0) std::fprintf(stderr, "marevo: cannot start %s: %s\n", paths::kUpdaterProgram, std::strerror(error));
    return error == 0;
  };
  return s;
}

void CTesvorClientApp::ApplyToolkitLanguage(const std::string& code) {
  static QTranslator* toolkit = nullptr;
  if (toolkit) {
    QApplication::removeTranslator(toolkit);
    delete toolkit;
    toolkit = nullptr;
  }
  const QString locale = code == "chs" ? QStringLiteral("zh_CN") : code == "cht" ? QStringLiteral("zh_TW") : QString();
  if (!locale.isEmpty()) {
    auto* t = new QTranslator(qApp);
    if (t->load(QStringLiteral("qtbase_") + locale, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      QApplication::installTranslator(t);
      toolkit = t;
    } else {
      delete t;
    }
  }
  // Latin text takes the same family in every language, so the windows look
  // alike. The CJK family only follows as a fallback: its large file is
  // mapped once some text holds characters the first family lacks, and the
  // variant fits the language (English shows Simplified names).
  QFont font = QApplication::font();
  const QString cjk = code == "cht" ? QStringLiteral("Noto Sans CJK TC") : QStringLiteral("Noto Sans CJK SC");
  font.setFamilies({QStringLiteral("DejaVu Sans"), cjk});
  font.setPointSize(10);
  QApplication::setFont(font);
}

void CTesvorClientApp::LoadSkin() {
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QFile skin(QString::fromStdString(paths::DataPath(paths::kSkin)));
  if (skin.open(QIODevice::ReadOnly | QIODevice::Text))
    qApp->setStyleSheet(QString::fromUtf8(skin.readAll()));
}

bool CTesvorClientApp::InitInstance() {
  signals_ = platform::TerminationSignals::Catch();
  if (signals_) {
    signalNotifier_ = new QSocketNotifier(signals_->Fd(), QSocketNotifier::Read, this);
    connect(signalNotifier_, &QSocketNotifier::activated, this, &CTesvorClientApp::OnTerminationSignal);
  }
  switch (instance_.Acquire()) {
    case SingleInstance::Outcome::kFirst:
      break;
    case SingleInstance::Outcome::kSecond:
      return false;
    case SingleInstance::Outcome::kFailed:
      std::fprintf(stderr, "marevo: cannot create %s\n", qPrintable(SingleInstance::LockPath()));
      return false;
  }
  QApplication::setWindowIcon(AppIcon());
  LoadSkin();
  // Until the settings name a language, the system's.
  ApplyToolkitLanguage(startup::DetectSystemLanguage());

  const bool configured = startup::LoadStartupConfiguration([](const std::string& text) {
    // Before any table is loaded the keys translate to nothing.
    DoMessageBox(text.empty() ? MissingConfigText() : QString::fromStdString(text), QMessageBox::Ok,
                 QMessageBox::Warning);
  });
  if (!configured) return false;
  ApplyToolkitLanguage(lang::CurrentLanguage());

  // An update of this folder is being installed: this copy must not run
  // (nor touch the files the updater works on) until it is done.
  if (update::UpdateInProgress()) {
    DoMessageBox(QString::fromStdString(lang::Translate("msg_update_working")));
    return false;
  }
  // An install that was cut off (a killed updater, a power loss) is rolled
  // back or finished before anything reads the program's files.
  (void)update::RecoverInterruptedInstall();

  {
    CLoginDialog login(loginServices_);
    loginDialog_ = &login;
    if (pendingRaise_) QTimer::singleShot(0, this, &CTesvorClientApp::RaiseWindow);
    const int result = ending_ ? int(QDialog::Rejected) : login.exec();
    loginDialog_ = nullptr;
    if (result != QDialog::Accepted || ending_) return false;
  }
  CTesvorClientDlg main(mainServices_ ? mainServices_() : DefaultMainDialogServices());
  mainDialog_ = &main;
  if (pendingEnd_) QTimer::singleShot(0, &main, [&main] { main.EndNow(std::chrono::seconds(10)); });
  (void)main.Run();
  mainDialog_ = nullptr;
  // No worker of the window outlives the program: requests in flight are
  // abandoned, and the tunnel's workers (done once the tunnel is down) get a
  // moment to end.
  upkeep::CancelUpkeepWorkers();
  (void)upkeep::WaitForUpkeepWorkers(std::chrono::seconds(2));
  (void)tunnel::WaitForWorkers(std::chrono::seconds(2));
  return false;
}

int CTesvorClientApp::ExitInstance() { return 0; }

void CTesvorClientApp::RaiseWindow() {
  QWidget* window = loginDialog_ ? static_cast<QWidget*>(loginDialog_.data()) : mainDialog_.data();
  pendingRaise_ = !window;
  if (!window) return;
  window->showNormal();
  window->raise();
  window->activateWindow();
  std::fprintf(stderr, "marevo: raised the %s window\n", loginDialog_ ? "log-in" : "main");
  emit raised(window);
}

void CTesvorClientApp::SwitchLanguage(int which) {
  if (!mainDialog_) return;
  const std::string code = LanguageCodeFromIndex(which);
  mainDialog_->ApplyLanguage(code);
}

}  // namespace mv::ui
