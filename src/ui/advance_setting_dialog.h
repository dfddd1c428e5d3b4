#pragma once
// The advanced settings: log-in choices, latency test, starting with the
// desktop, language, IPsec for L2TP, DNS flush, adapter removal, the
// tutorial link, and reconnecting after a drop. Closed with its close box
// (or Escape), which stores the packet count.
#include <QDialog>

#include <memory>
#include <string>

#include "ui/setting_dialog.h"

namespace Ui {
class AdvanceSettingDialog;
}

namespace mv::ui {

class CHyperLink;

class CAdvanceSettingDialog : public QDialog {
  Q_OBJECT

 public:
  explicit CAdvanceSettingDialog(MainWindowCalls calls, QWidget* parent = nullptr);
  ~CAdvanceSettingDialog() override;

  CHyperLink* TutorialLink() const;

  // Starts the system's DNS cache flush ("resolvectl flush-caches"); 0 when
  // it was started, else the reason it could not be.
  static int StartDnsFlush();

 public slots:
  void reject() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void OnInitDialog();
  void Localise();
  void OnAutoLoginClicked();
  void OnRememberPasswordClicked();
  void OnIpsecClicked();
  void OnStartWithDesktopClicked();
  void OnLanguageClicked(const std::string& code);
  void OnFlushDns();
  // The reconnect group: the interval counts only while reconnecting is on;
  // both are written at once.
  void EnableReconnectInterval();
  int ReconnectSeconds() const;
  void SaveReconnect();

  std::unique_ptr<Ui::AdvanceSettingDialog> ui_;
  MainWindowCalls calls_;
  bool shown_ = false;
};

// The tutorial link's target from the language table's text: a text that is
// only a path ("/help.php") names a page of the built-in site, so the link
// follows the service a build is made for; a whole address stays as it is.
QString TutorialAddress(const QString& text, const QString& builtInSite);

}  // namespace mv::ui

using mv::ui::CAdvanceSettingDialog;
