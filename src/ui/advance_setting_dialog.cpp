/*
 * Shows the advanced settings and applies most choices the moment a box is clicked, not when the
 * dialog closes. The IPsec and start-with-desktop boxes go back and show a message when the change
 * cannot be made, and the remembered-password and auto-login boxes keep each other consistent.
 * Actions that belong to the main window go through the MainWindowCalls given at construction,
 * each of which may be empty. The packet count is stored when the dialog is dismissed, and the
 * reconnect interval on dismissal, on editing and on toggling.
 */
#include "ui/advance_setting_dialog.h"

#include <QDir>
#include <QKeyEvent>
#include <QRegularExpressionValidator>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>

#include "app/autostart.h"
#include "app/language.h"
#include "app/settings.h"
#include "login/credentials.h"
#include "platform/dns_cache.h"
#include "ui/dialog_texts.h"
#include "ui/hyperlink.h"
#include "ui/message_box.h"
#include "ui/window_util.h"
#include "ui_advance_setting_dialog.h"

namespace mv::ui {
namespace {

QString Tr(const char* key) { return QString::fromStdString(lang::Translate(key)); }

}  // namespace

CAdvanceSettingDialog::CAdvanceSettingDialog(MainWindowCalls calls, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::AdvanceSettingDialog>()), calls_(std::move(calls)) {
  ui_->setupUi(this);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  // Digits only; with the two-character limit set in OnInitDialog, the count ranges from 0 to 99.
  ui_->pingTries->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), ui_->pingTries));
  ui_->pingTriesLabel->setBuddy(ui_->pingTries);
  SetTextColour(ui_->ipsecNote, QColor(226, 92, 29));
  ui_->reconnectInterval->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), ui_->reconnectInterval));
  ui_->reconnectLabel->setBuddy(ui_->reconnectInterval);

  connect(ui_->autoPing, &QCheckBox::clicked, this,
          [this] { settings::AutoPing() = ui_->autoPing->isChecked() ? 1 : 0; });
  connect(ui_->useIpsec, &QCheckBox::clicked, this, &CAdvanceSettingDialog::OnIpsecClicked);
  connect(ui_->startWithDesktop, &QCheckBox::clicked, this, &CAdvanceSettingDialog::OnStartWithDesktopClicked);
  connect(ui_->autoLogin, &QCheckBox::clicked, this, &CAdvanceSettingDialog::OnAutoLoginClicked);
  connect(ui_->rememberPassword, &QCheckBox::clicked, this, &CAdvanceSettingDialog::OnRememberPasswordClicked);
  connect(ui_->langChs, &QRadioButton::clicked, this, [this] { OnLanguageClicked("chs"); });
  connect(ui_->langCht, &QRadioButton::clicked, this, [this] { OnLanguageClicked("cht"); });
  connect(ui_->langEng, &QRadioButton::clicked, this, [this] { OnLanguageClicked("eng"); });
  connect(ui_->flushDns, &QPushButton::clicked, this, &CAdvanceSettingDialog::OnFlushDns);
  connect(ui_->autoReconnect, &QCheckBox::clicked, this, [this] {
    EnableReconnectInterval();
    SaveReconnect();
  });
  connect(ui_->reconnectInterval, &QLineEdit::editingFinished, this, &CAdvanceSettingDialog::SaveReconnect);
  connect(ui_->removeTap, &QPushButton::clicked, this, [this] {
    if (calls_.startTapRemoval) calls_.startTapRemoval();
  });
  // Runs before setFixedSize, so the fixed size is taken once the texts of the current language
  // and the startup box's visibility are in place.
  OnInitDialog();
  setFixedSize(size());
}

CAdvanceSettingDialog::~CAdvanceSettingDialog() = default;

CHyperLink* CAdvanceSettingDialog::TutorialLink() const { return ui_->tutorialLink; }

void CAdvanceSettingDialog::OnInitDialog() {
  ui_->tutorialLink->SetURL(
      TutorialAddress(Tr("str_guid_url"), QString::fromUtf8(addr::BuiltInAddresses().site)));
  ui_->tutorialLink->SetUnderline(CHyperLink::kUnderlineAlways);
  Localise();
  ui_->pingTries->setMaxLength(2);
  ui_->rememberPassword->setChecked(login::RememberPasswordChoice() != 0);
  ui_->autoLogin->setChecked(login::AutoLoginChoice() != 0);
  // Without a useIpsec call, the box starts unchecked.
  ui_->useIpsec->setChecked(calls_.useIpsec && calls_.useIpsec() != 0);
  const std::string code = lang::CurrentLanguage();
  (code == "chs" ? ui_->langChs : code == "cht" ? ui_->langCht : ui_->langEng)->setChecked(true);
  ui_->autoPing->setChecked(settings::AutoPing() != 0);
  ui_->startWithDesktop->setChecked(autostart::IsOn());
  // Where nothing reads the entry, the box would promise what cannot happen.
  ui_->startWithDesktop->setVisible(autostart::Available());
  ui_->pingTries->setText(QString::number(settings::PingTries().load()));
  const auto tunnel = settings::LoadTunnelSettings();
  ui_->autoReconnect->setChecked(tunnel.autoReconnect);
  ui_->reconnectInterval->setText(QString::number(tunnel.reconnectInterval));
  // Enables the interval field to match the loaded automatic-reconnect setting.
  EnableReconnectInterval();
}

void CAdvanceSettingDialog::EnableReconnectInterval() {
  const bool on = ui_->autoReconnect->isChecked();
  ui_->reconnectLabel->setEnabled(on);
  ui_->reconnectInterval->setEnabled(on);
}

int CAdvanceSettingDialog::ReconnectSeconds() const {
  // Empty or 0 is the default; more than the most is the most.
  const int seconds = settings::ParseDecimal(ui_->reconnectInterval->text().toStdString());
  if (seconds <= 0) return settings::kDefaultReconnectInterval;
  return std::min(seconds, settings::kMaxReconnectInterval);
}

void CAdvanceSettingDialog::SaveReconnect() {
  const int seconds = ReconnectSeconds();
  // Writing the clamped value back shows what was actually stored, so an empty field turns into
  // the default number.
  ui_->reconnectInterval->setText(QString::number(seconds));
  settings::SaveReconnectSettings(ui_->autoReconnect->isChecked(), seconds);
}

void CAdvanceSettingDialog::Localise() {
  update();
  ApplyDialogTexts(this, "IDD_DIALOG_ADVANCE_SETTING");
  // Accessible names copy the label texts, so they must be set after the translated texts are
  // applied.
  ui_->pingTries->setAccessibleName(ui_->pingTriesLabel->text());
  ui_->reconnectInterval->setAccessibleName(ui_->reconnectLabel->text());
}

void CAdvanceSettingDialog::OnAutoLoginClicked() {
  // Logging in automatically needs the remembered password.
  if (ui_->autoLogin->isChecked() && !ui_->rememberPassword->isChecked()) {
    // Both choices are written at once, so the stored pair never has auto-login on without a
    // remembered password.
    ui_->rememberPassword->setChecked(true);
    login::RememberPasswordChoice() = 1;
  }
  login::AutoLoginChoice() = ui_->autoLogin->isChecked() ? 1 : 0;
}

void CAdvanceSettingDialog::OnRememberPasswordClicked() {
  // Clearing the remembered password clears auto-login too, which keeps the same rule from the
  // other side.
  if (!ui_->rememberPassword->isChecked() && ui_->autoLogin->isChecked()) {
    ui_->autoLogin->setChecked(false);
    login::AutoLoginChoice() = 0;
  }
  login::RememberPasswordChoice() = ui_->rememberPassword->isChecked() ? 1 : 0;
}

void CAdvanceSettingDialog::OnIpsecClicked() {
  const int wanted = ui_->useIpsec->isChecked() ? 1 : 0;
  // A policy that could not be written keeps the old choice on screen, so
  // the box never claims what the system does not do.
  if (!calls_.setUseIpsec || !calls_.setUseIpsec(wanted)) {
    // A click has just toggled the box, so setting it opposite to the wanted value restores what
    // it showed before.
    ui_->useIpsec->setChecked(wanted == 0);
    DoMessageBox(Tr("msg_ipsec_write_failed"));
  }
}

void CAdvanceSettingDialog::OnStartWithDesktopClicked() {
  // Written (or removed) at once, like the IPsec choice; the box goes back
  // when the entry could not follow it.
  const bool wanted = ui_->startWithDesktop->isChecked();
  if (!autostart::SetOn(wanted)) {
    ui_->startWithDesktop->setChecked(!wanted);
    DoMessageBox(Tr("msg_autostart_failed"));
  }
}

void CAdvanceSettingDialog::OnLanguageClicked(const std::string& code) {
  // Any code other than chs or cht maps to the English button.
  QRadioButton* clicked = code == "chs" ? ui_->langChs : code == "cht" ? ui_->langCht : ui_->langEng;
  int checked = 0;
  for (QRadioButton* r : {ui_->langChs, ui_->langCht, ui_->langEng}) checked += r->isChecked() ? 1 : 0;
  // Goes on only when the clicked button ends up checked and is the only checked one. A click on
  // the current language also passes, and rewrites the same value.
  if (!clicked->isChecked() || checked != 1) return;
  settings::WriteSetting("language", code);
  // The main window applies the language first; then this dialog retranslates its own texts.
  if (calls_.applyLanguage) calls_.applyLanguage(code);
  Localise();
}

QString TutorialAddress(const QString& text, const QString& builtInSite) {
  if (!text.startsWith(QLatin1Char('/'))) return text;
  QString site = builtInSite;
  while (site.endsWith(QLatin1Char('/'))) site.chop(1);
  return site + text;
}

int CAdvanceSettingDialog::StartDnsFlush() { return platform::StartDnsCacheFlush(); }

void CAdvanceSettingDialog::OnFlushDns() {
  // Started is all that is reported; the flush itself is not awaited.
  const int result = calls_.flushDns ? calls_.flushDns() : StartDnsFlush();
  // With no flushDns call, the platform flush is started directly; a result of 0 means it started.
  DoMessageBox(Tr(result == 0 ? "msg_clear_dns_cache_ok" : "msg_clear_dns_cache_failed"));
}

void CAdvanceSettingDialog::reject() {
  QString tries = ui_->pingTries->text();
  // An empty field, 0 or 00 becomes 5; any other digits are stored as typed.
  if (tries.isEmpty() || tries == QStringLiteral("0") || tries == QStringLiteral("00")) tries = QStringLiteral("5");
  settings::PingTries() = settings::ParseDecimal(tries.toStdString());
  // Escape and the title-bar close button both arrive here, so this is the path that stores the
  // count and the interval.
  SaveReconnect();
  QDialog::reject();
}

void CAdvanceSettingDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The link takes its default underline when it is first shown; the
  // tutorial link is always underlined.
  if (!shown_) ui_->tutorialLink->SetUnderline(CHyperLink::kUnderlineAlways);
  shown_ = true;
}

void CAdvanceSettingDialog::keyPressEvent(QKeyEvent* event) {
  // No default button: Enter takes the plain accept way, which closes the
  // dialog without storing the packet count.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // The base accept bypasses reject, so the interval is not saved on this path either, beyond
    // what editingFinished or the checkbox already saved.
    QDialog::accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace mv::ui
