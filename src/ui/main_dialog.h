#pragma once
// The main window after a successful log-in. For now its frame: the
// template, texts, caption with the version, and the language switch; the
// connection control, server list, panes and tray join it later.
#include <QDialog>

#include <memory>
#include <string>

namespace Ui {
class MainDialog;
}

namespace mv::ui {

class CTesvorClientDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CTesvorClientDlg(QWidget* parent = nullptr);
  ~CTesvorClientDlg() override;

  // Reloads the language table and applies every text of the window again.
  void ApplyLanguage(const std::string& code);

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void OnInitDialog();
  void ApplyTexts();

  std::unique_ptr<Ui::MainDialog> ui_;
  bool initialised_ = false;
};

// The language of the switch message: 0 Simplified, 1 Traditional Chinese,
// anything else English.
std::string LanguageCodeFromIndex(int which);

}  // namespace mv::ui
