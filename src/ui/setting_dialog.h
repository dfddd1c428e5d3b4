#pragma once
// The two settings dialogs of the main window and the calls they make into
// it. `CSettingDialog` edits the automatic switching; `CAdvanceSettingDialog`
// the log-in and latency choices, the language, IPsec for L2TP, and three
// tools (DNS flush, adapter removal, tutorial).
#include <QDialog>

#include <functional>
#include <memory>
#include <string>

namespace Ui {
class SettingDialog;
}

namespace mv::ui {

// The main window's operations the dialogs use. An empty function stands
// for a main window that does not exist (the call is skipped).
struct MainWindowCalls {
  std::function<void(int workMode, int switchInterval, int skipOnFailed, int rememberLog, int loopConnect)>
      applyWorkMode;
  std::function<void()> startTapRemoval;
  std::function<void(const std::string& code)> applyLanguage;
  // The machine's IPsec policy for L2TP (1: L2TP uses IPsec), and writing
  // it (false: not written, nothing changed).
  std::function<int()> useIpsec;
  std::function<bool(int use)> setUseIpsec;
  // Starts the DNS cache flush: 0 once started, else why not.
  std::function<int()> flushDns;
  // The seconds the window stays on one server in an automatic run now.
  std::function<int()> switchIntervalInUse;
};

class CSettingDialog : public QDialog {
  Q_OBJECT

 public:
  explicit CSettingDialog(MainWindowCalls calls, QWidget* parent = nullptr);
  ~CSettingDialog() override;

  int WorkMode() const { return workMode_; }

 public slots:
  // The framework's own OK (Enter without the default button) does nothing.
  void accept() override {}

 private:
  void OnInitDialog();
  void OnWorkModeClicked();
  void OnAccept();
  void EnableDependents(bool enable);

  std::unique_ptr<Ui::SettingDialog> ui_;
  MainWindowCalls calls_;
  int workMode_ = 0;
  int switchInterval_ = 4;
  int skipOnFailed_ = 1;
  int rememberLog_ = 1;
  int loopConnect_ = 0;
};

}  // namespace mv::ui

using mv::ui::CSettingDialog;
