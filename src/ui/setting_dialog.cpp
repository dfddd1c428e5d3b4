/*
 * Shows and edits the automatic-switching settings. The constructor builds the form, wires the
 * buttons, and fills the fields from stored settings and from the running window. OK hands the
 * chosen values to the main window through calls_.applyWorkMode. The work-mode box enables or
 * disables every other control, and workMode_ follows it as soon as it is clicked.
 */
#include "ui/setting_dialog.h"

#include <QRegularExpressionValidator>

#include "app/settings.h"
#include "ui/dialog_texts.h"
#include "ui/window_util.h"
#include "ui_setting_dialog.h"

namespace mv::ui {

CSettingDialog::CSettingDialog(MainWindowCalls calls, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::SettingDialog>()), calls_(std::move(calls)) {
  ui_->setupUi(this);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  // Digits only; with the limit of five characters set in OnInitDialog, the field holds at most
  // 99999 or stays empty.
  ui_->interval->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), ui_->interval));
  ui_->intervalLabel->setBuddy(ui_->interval);
  ui_->explanation->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  SetTextColour(ui_->explanation, QColor(255, 0, 0));
  connect(ui_->workMode, &QCheckBox::clicked, this, &CSettingDialog::OnWorkModeClicked);
  // OK goes to OnAccept, because accept() itself is overridden to do nothing.
  connect(ui_->okButton, &QPushButton::clicked, this, &CSettingDialog::OnAccept);
  connect(ui_->cancelButton, &QPushButton::clicked, this, &QDialog::reject);
  OnInitDialog();
  // Fixed at the size the form has after OnInitDialog has applied the texts.
  setFixedSize(size());
}

CSettingDialog::~CSettingDialog() = default;

void CSettingDialog::OnInitDialog() {
  ui_->interval->setMaxLength(5);
  ApplyDialogTexts(this, "IDD_DIALOG_SETTING");
  ui_->interval->setAccessibleName(ui_->intervalLabel->text());
  // Leaves the field unchanged when the key is missing or empty, and returns the raw text so the
  // caller can tell a missing key from a stored value.
  auto read = [](const char* key, int& field) {
    const std::string value = settings::ReadSetting(key);
    if (!value.empty()) field = settings::ParseDecimal(value);
    return value;
  };
  read("workmodel", workMode_);
  const std::string stored = read("switch_interval", switchInterval_);
  if (stored.empty()) switchInterval_ = 4;
  QString interval = stored.empty() ? QStringLiteral("4") : QString::fromStdString(stored);
  // With the window there, the field shows what it runs (the file may lack
  // the key, or hold what the window had to correct), not what was stored.
  if (calls_.switchIntervalInUse) {
    switchInterval_ = calls_.switchIntervalInUse();
    interval = QString::number(switchInterval_);
  }
  read("skip_onfailed", skipOnFailed_);
  read("rmb_log", rememberLog_);
  read("loop_connect", loopConnect_);
  ui_->interval->setText(interval);
  (skipOnFailed_ == 1 ? ui_->skipOnFailed : ui_->stopOnFailed)->setChecked(true);
  ui_->rememberLog->setChecked(rememberLog_ != 0);
  ui_->loopConnect->setChecked(loopConnect_ != 0);
  ui_->workMode->setChecked(workMode_ != 0);
  EnableDependents(workMode_ != 0);
}

void CSettingDialog::EnableDependents(bool enable) {
  for (QWidget* w : {static_cast<QWidget*>(ui_->intervalLabel), static_cast<QWidget*>(ui_->interval),
                     static_cast<QWidget*>(ui_->skipOnFailed), static_cast<QWidget*>(ui_->stopOnFailed),
                     static_cast<QWidget*>(ui_->rememberLog), static_cast<QWidget*>(ui_->loopConnect),
                     static_cast<QWidget*>(ui_->explanation)})
    w->setEnabled(enable);
}

void CSettingDialog::OnWorkModeClicked() {
  workMode_ = ui_->workMode->isChecked() ? 1 : 0;
  EnableDependents(workMode_ != 0);
}

void CSettingDialog::OnAccept() {
  const QString text = ui_->interval->text();
  // An empty field or a single "0" leaves the dialog open and sends nothing.
  if (text.isEmpty() || text == QStringLiteral("0")) return;
  switchInterval_ = settings::ParseDecimal(text.toStdString());
  skipOnFailed_ = ui_->skipOnFailed->isChecked() ? 1 : 0;
  rememberLog_ = ui_->rememberLog->isChecked() ? 1 : 0;
  loopConnect_ = ui_->loopConnect->isChecked() ? 1 : 0;
  // workMode_ holds either the last click or the stored value, since OnWorkModeClicked updates it.
  if (calls_.applyWorkMode) calls_.applyWorkMode(workMode_, switchInterval_, skipOnFailed_, rememberLog_, loopConnect_);
  QDialog::accept();
}

}  // namespace mv::ui
