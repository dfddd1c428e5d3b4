#pragma once
// The application object: the whole run from the single-instance check to
// the end of the main window.
#include <QMessageBox>
#include <QObject>
#include <QPointer>

#include <memory>

#include "update/auto_updater.h"
#include "ui/login_dialog.h"
#include "ui/main_dialog.h"
#include "ui/single_instance.h"

class QSocketNotifier;

namespace mv::platform {
class TerminationSignals;
}

namespace mv::ui {

class CTesvorClientApp : public QObject {
  Q_OBJECT

 public:
  CTesvorClientApp();
  ~CTesvorClientApp() override;

  // Runs the program: single instance, skin, configuration, the log-in
  // dialog, then the main window. Returns false on every path, as the run
  // is over when it returns.
  bool InitInstance();
  // The process's exit code.
  int ExitInstance();

  static QMessageBox::StandardButton DoMessageBox(const QString& text,
                                                  QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                                  QMessageBox::Icon icon = QMessageBox::NoIcon);

  // What the main window works with (tests give their own).
  void SetMainDialogServices(std::function<MainDialogServices()> make) { mainServices_ = std::move(make); }
  // The parts the log-in dialog works with (tests give their own).
  void SetLoginServices(LoginDialogServices services) { loginServices_ = std::move(services); }
  // The program's own: the update check (looking at `builtIn` when there is
  // no version file yet), the account log-in, the updater in the program
  // folder.
  static LoginDialogServices DefaultLoginServices(
      update::BuiltInUpdateAddresses builtIn = update::BuiltInUpdateAddresses::FromBuild());

  // The Fusion style with the skin "skin.sk" of the current folder; without
  // the skin the windows keep the plain look.
  static void LoadSkin();
  // Fonts that carry the language's characters well, and the toolkit's own
  // texts (standard buttons) in that language.
  static void ApplyToolkitLanguage(const std::string& code);

  CLoginDialog* LoginDialog() const { return loginDialog_; }
  CTesvorClientDlg* MainDialog() const { return mainDialog_; }

 signals:
  // A window was brought to the front at another start's request.
  void raised(QWidget* window);

 private:
  void RaiseWindow();
  void SwitchLanguage(int which);
  // The session ends (SIGTERM, SIGHUP) or the user interrupts: the log-in
  // dialog goes, the main window takes its tunnel down first.
  void OnTerminationSignal();

  SingleInstance instance_;
  LoginDialogServices loginServices_;
  std::function<MainDialogServices()> mainServices_;
  QPointer<CLoginDialog> loginDialog_;
  QPointer<CTesvorClientDlg> mainDialog_;
  // A raise asked for before any window existed (the program still starting).
  bool pendingRaise_ = false;
  std::unique_ptr<platform::TerminationSignals> signals_;
  QSocketNotifier* signalNotifier_ = nullptr;
  bool ending_ = false;
  // A signal came while no window was up: the next one ends at once.
  bool pendingEnd_ = false;
};

// The text shown when the folder "config" is missing: no language table is
// loaded yet, so it comes in the system's language.
QString MissingConfigText();

}  // namespace mv::ui
