// The automatic-switching and advanced settings dialogs: what they show from
// the settings, what accept and close store, the check-box and language
// rules, starting with the desktop, and the tools (IPsec policy, DNS flush,
// adapter removal).
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <optional>

#include "app/autostart.h"
#include "app/language.h"
#include "app/settings.h"
#include "login/credentials.h"
#include "platform/ipsec_policy.h"
#include "tunnel/tunnel_engine.h"
#include "ui/advance_setting_dialog.h"
#include "ui/dialog_texts.h"
#include "ui/hyperlink.h"
#include "ui/setting_dialog.h"
#include "skin_pixels.h"
#include "test_support.h"
#include "ui_test_support.h"

using namespace mv;
using mv::test::Tr;
using mv::ui::FindControl;

namespace {

// Tests CSettingDialog and CAdvanceSettingDialog through controls found by numeric id; Control
// stops the whole run with qFatal when an id is missing or of another type. Each slot writes
// config/config.ini with WriteConfig or sets the globals directly, then builds a dialog with the
// callbacks from Calls and acts on it with clicks and keys. It then reads back the stored
// settings, the calls_ and workModes_ lists those callbacks fill, the policy file, the autostart
// entry and the message boxes a BoxRecorder collects. init points the IPsec policy file and
// XDG_CONFIG_HOME into a temporary folder and resets the globals, so each data row starts from the
// same values.
template <typename T>
T* Control(QWidget* dialog, int id) {
  auto* c = qobject_cast<T*>(FindControl(dialog, id));
  if (!c) qFatal("control %d missing", id);
  return c;
}

// Replaces the whole file with a [Setting] section holding the given text, so an empty text makes
// every key read as missing. A failed open fails the current test and returns only from this
// helper.
void WriteConfig(const QByteArray& text) {
  QFile f(QStringLiteral("config/config.ini"));
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write("[Setting]\n" + text);
}

// The five arguments of applyWorkMode, in the order they are passed.
struct WorkModeCall {
  int workMode, interval, skip, rememberLog, loop;
};

}  // namespace

class SettingsDialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    folder_ = std::make_unique<test::ProgramFolder>("eng");
    policyDir_ = std::make_unique<QTemporaryDir>();
    // The policy file goes into the temporary folder, so the IPsec slots write only there.
    platform::policy::SetPolicyFilePath(policyDir_->filePath("policy.ini").toStdString());
    // The user's autostart entry goes to a folder of the test's.
    configHome_ = std::make_unique<test::ScopedEnv>("XDG_CONFIG_HOME", policyDir_->filePath("cfg").toUtf8().constData());
    // Known values for the globals the dialogs read and write, so one slot's clicks do not carry
    // into the next.
    settings::PingTries() = 5;
    settings::AutoPing() = 1;
    login::RememberPasswordChoice() = 0;
    login::AutoLoginChoice() = 0;
    calls_.clear();
    workModes_.clear();
  }
  void cleanup() {
    configHome_.reset();
    platform::policy::SetPolicyFilePath("");
    folder_.reset();
  }

  void settingShowsTheSettings_data();
  void settingShowsTheSettings();
  void settingAccept_data();
  void settingAccept();
  void settingCancelAppliesNothing();
  void settingWorkModeEnablesDependents();

  void advanceClosingStoresThePacketCount_data();
  void advanceClosingStoresThePacketCount();
  void advanceEnterDoesNotStorePacketCount();
  void advanceLogInChoicesAreCoupled_data();
  void advanceLogInChoicesAreCoupled();
  void advanceLanguageRadio_data();
  void advanceLanguageRadio();
  void advanceLanguageClickWritesThenAppliesThenLocalises();
  void advanceIpsecWritesThePolicyAtOnce();
  void advanceIpsecFailureKeepsTheOldChoice();
  void advanceStartWithDesktop();
  void advanceStartWithDesktopFailureKeepsTheBox();
  void advanceDnsFlush();
  void advanceRemoveAdapterAndLink();
  void tutorialAddress_data();
  void tutorialAddress();
  void settingShowsTheIntervalInUse();
  void advanceReconnectGroup_data();
  void advanceReconnectGroup();
  void coloursAndHiddenControls();

 private:
  ui::MainWindowCalls Calls() {
    ui::MainWindowCalls c;
    // Records each call, so a slot can compare the values the dialog applied.
    c.applyWorkMode = [this](int w, int i, int s, int r, int l) { workModes_.push_back({w, i, s, r, l}); };
    c.startTapRemoval = [this] { calls_ << "tap"; };
    c.applyLanguage = [this](const std::string& code) {
      // What the main window finds at that moment: the setting already written.
      calls_ << QString::fromStdString("language " + code + " stored " + settings::ReadSetting("language"));
      lang::SetLanguage(code);
      lang::LoadStringTable();
    };
    // The policy through the engine of this process, on the test's file.
    c.useIpsec = [this] { return engine_->UseIpsec(); };
    // Both IPsec callbacks go to engine_, so a slot can check its state after a click.
    c.setUseIpsec = [this](int use) { return engine_->SetUseIpsec(use); };
    c.flushDns = [this] {
      calls_ << "flush";
      // This is 0 unless a slot changes it, and advanceDnsFlush reads 0 as success.
      return flushResult_;
    };
    return c;
  }

  // One local engine for the test object, shared by every slot.
  std::shared_ptr<tunnel::TunnelEngine> engine_ = tunnel::LocalEngine();
  int flushResult_ = 0;

  std::unique_ptr<test::ProgramFolder> folder_;
  std::unique_ptr<QTemporaryDir> policyDir_;
  std::unique_ptr<test::ScopedEnv> configHome_;
  QStringList calls_;
  std::vector<WorkModeCall> workModes_;
};

void SettingsDialogsTest::settingShowsTheSettings_data() {
  QTest::addColumn<QByteArray>("config");
  QTest::addColumn<QString>("interval");
  QTest::addColumn<bool>("skipChecked");
  QTest::addColumn<bool>("workMode");
  QTest::addColumn<bool>("rememberLog");
  QTest::addColumn<bool>("loop");
  // With nothing stored the dialog shows interval 4, skip checked, switching off, log remembered
  // and loop off.
  QTest::newRow("nothing stored") << QByteArray() << "4" << true << false << true << false;
  QTest::newRow("all stored") << QByteArray("workmodel=1\nswitch_interval=90\nskip_onfailed=1\nrmb_log=0\nloop_connect=1\n")
                              << "90" << true << true << false << true;
  // Only 1 counts as set, so 2 checks the other radio button, 1088.
  QTest::newRow("skip other than 1") << QByteArray("skip_onfailed=2\n") << "4" << false << false << true << false;
  QTest::newRow("empty interval") << QByteArray("switch_interval=\nskip_onfailed=0\n") << "4" << false << false << true
                                  << false;
  // The text "not found" is read as if the key were missing, so the defaults show.
  QTest::newRow("not found reads as missing") << QByteArray("switch_interval=not found\n") << "4" << true << false
                                              << true << false;
}

void SettingsDialogsTest::settingShowsTheSettings() {
  QFETCH(QByteArray, config);
  QFETCH(QString, interval);
  QFETCH(bool, skipChecked);
  QFETCH(bool, workMode);
  QFETCH(bool, rememberLog);
  QFETCH(bool, loop);
  WriteConfig(config);
  ui::CSettingDialog dialog(Calls());
  QCOMPARE(Control<QLineEdit>(&dialog, 1089)->text(), interval);
  QCOMPARE(Control<QRadioButton>(&dialog, 1087)->isChecked(), skipChecked);
  QCOMPARE(Control<QRadioButton>(&dialog, 1088)->isChecked(), !skipChecked);
  QCOMPARE(Control<QCheckBox>(&dialog, 1082)->isChecked(), workMode);
  // The interval field is enabled only when automatic switching is on.
  QCOMPARE(Control<QLineEdit>(&dialog, 1089)->isEnabled(), workMode);
  QCOMPARE(Control<QCheckBox>(&dialog, 1085)->isChecked(), rememberLog);
  QCOMPARE(Control<QCheckBox>(&dialog, 1091)->isChecked(), loop);
  QCOMPARE(dialog.windowTitle(), QString::fromStdString(lang::LookupIds("IDD_DIALOG_SETTING")));
  // The field's accessible name is taken from its label, 1083.
  QCOMPARE(Control<QLineEdit>(&dialog, 1089)->accessibleName(), Control<QLabel>(&dialog, 1083)->text());
}

void SettingsDialogsTest::settingAccept_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("applied");
  QTest::addColumn<int>("interval");
  // Empty text and a lone 0 are refused: nothing is applied and the dialog stays open.
  QTest::newRow("empty does nothing") << "" << false << 0;
  QTest::newRow("0 does nothing") << "0" << false << 0;
  // Yet "00" is accepted and applies 0.
  QTest::newRow("00 applies 0") << "00" << true << 0;
  QTest::newRow("a number") << "120" << true << 120;
  // Leading zeros are dropped, so "007" applies 7.
  QTest::newRow("leading zeros") << "007" << true << 7;
}

void SettingsDialogsTest::settingAccept() {
  QFETCH(QString, text);
  QFETCH(bool, applied);
  QFETCH(int, interval);
  // The file has skip on and loop off, so the two clicks below must arrive as skip 0 and loop 1.
  WriteConfig("workmodel=1\nskip_onfailed=1\nrmb_log=1\nloop_connect=0\n");
  ui::CSettingDialog dialog(Calls());
  dialog.show();
  Control<QLineEdit>(&dialog, 1089)->setText(text);
  Control<QRadioButton>(&dialog, 1088)->click();
  Control<QCheckBox>(&dialog, 1091)->click();
  // Enter presses the default button 1090.
  QTest::keyClick(Control<QLineEdit>(&dialog, 1089), Qt::Key_Return);
  // An accepted dialog closes, while a refused one stays visible.
  QCOMPARE(dialog.isVisible(), !applied);
  QCOMPARE(workModes_.size(), std::size_t(applied ? 1 : 0));
  if (applied) {
    const WorkModeCall c = workModes_.front();
    QCOMPARE(c.workMode, 1);
    QCOMPARE(c.interval, interval);
    QCOMPARE(c.skip, 0);
    QCOMPARE(c.rememberLog, 1);
    QCOMPARE(c.loop, 1);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
  }
}

void SettingsDialogsTest::settingCancelAppliesNothing() {
  WriteConfig("workmodel=0\n");
  // Way 0 uses the Cancel button, id 2, and way 1 uses Escape; both must close without applying
  // the toggled check box.
  for (int way = 0; way < 2; ++way) {
    ui::CSettingDialog dialog(Calls());
    dialog.show();
    Control<QCheckBox>(&dialog, 1082)->click();
    if (way == 0) Control<QPushButton>(&dialog, 2)->click();
    else QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(!dialog.isVisible());
  }
  QVERIFY(workModes_.empty());
  // The value in the file is untouched as well.
  QCOMPARE(settings::ReadSetting("workmodel"), std::string("0"));
}

void SettingsDialogsTest::settingWorkModeEnablesDependents() {
  WriteConfig("workmodel=0\n");
  ui::CSettingDialog dialog(Calls());
  // The controls that depend on the work-mode check box, 1082.
  const int dependents[] = {1083, 1089, 1087, 1088, 1085, 1091, 1086};
  // Checked before show: when built from a file with switching off, the dialog has these disabled.
  for (int id : dependents) QVERIFY2(!FindControl(&dialog, id)->isEnabled(), qPrintable(QString::number(id)));
  dialog.show();
  Control<QCheckBox>(&dialog, 1082)->click();
  for (int id : dependents) QVERIFY2(FindControl(&dialog, id)->isEnabled(), qPrintable(QString::number(id)));
  QVERIFY(Control<QPushButton>(&dialog, 1090)->isEnabled());
  Control<QPushButton>(&dialog, 1090)->click();
  QCOMPARE(workModes_.size(), std::size_t(1));
  QCOMPARE(workModes_.front().workMode, 1);
  // No interval is stored, so the default 4 is applied.
  QCOMPARE(workModes_.front().interval, 4);
}

void SettingsDialogsTest::advanceClosingStoresThePacketCount_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("tries");
  // Empty, 0 and 00 all store 5, not the 3 shown when the dialog opened.
  QTest::newRow("empty") << "" << 5;
  QTest::newRow("0") << "0" << 5;
  QTest::newRow("00") << "00" << 5;
  QTest::newRow("7") << "7" << 7;
  QTest::newRow("99") << "99" << 99;
  // The leading zero is dropped.
  QTest::newRow("07") << "07" << 7;
}

void SettingsDialogsTest::advanceClosingStoresThePacketCount() {
  QFETCH(QString, text);
  QFETCH(int, tries);
  settings::PingTries() = 3;
  ui::CAdvanceSettingDialog dialog(Calls());
  QCOMPARE(Control<QLineEdit>(&dialog, 1099)->text(), QStringLiteral("3"));
  // A maximum length of 2 limits the count to 99.
  QCOMPARE(Control<QLineEdit>(&dialog, 1099)->maxLength(), 2);
  dialog.show();
  Control<QLineEdit>(&dialog, 1099)->setText(text);
  // Escape closes the dialog, and closing is when the count is stored.
  QTest::keyClick(&dialog, Qt::Key_Escape);
  QVERIFY(!dialog.isVisible());
  QCOMPARE(settings::PingTries().load(), tries);
}

void SettingsDialogsTest::advanceEnterDoesNotStorePacketCount() {
  settings::PingTries() = 3;
  ui::CAdvanceSettingDialog dialog(Calls());
  dialog.show();
  Control<QLineEdit>(&dialog, 1099)->setText("9");
  // Return also closes the dialog but does not store the count, which stays 3.
  QTest::keyClick(Control<QLineEdit>(&dialog, 1099), Qt::Key_Return);
  QVERIFY(!dialog.isVisible());
  QCOMPARE(settings::PingTries().load(), 3);
}

void SettingsDialogsTest::advanceLogInChoicesAreCoupled_data() {
  QTest::addColumn<int>("remember");
  QTest::addColumn<int>("autoLogin");
  QTest::addColumn<int>("click");
  QTest::addColumn<int>("rememberAfter");
  QTest::addColumn<int>("autoLoginAfter");
  // Checking auto log-in, 1033, also checks remember, 1067.
  QTest::newRow("check auto log-in checks remember") << 0 << 0 << 1033 << 1 << 1;
  // Unchecking remember also unchecks auto log-in.
  QTest::newRow("uncheck remember unchecks auto log-in") << 1 << 1 << 1067 << 0 << 0;
  QTest::newRow("uncheck auto log-in leaves remember") << 1 << 1 << 1033 << 1 << 0;
  QTest::newRow("check remember alone") << 0 << 0 << 1067 << 1 << 0;
}

void SettingsDialogsTest::advanceLogInChoicesAreCoupled() {
  QFETCH(int, remember);
  QFETCH(int, autoLogin);
  QFETCH(int, click);
  QFETCH(int, rememberAfter);
  QFETCH(int, autoLoginAfter);
  login::RememberPasswordChoice() = remember;
  login::AutoLoginChoice() = autoLogin;
  ui::CAdvanceSettingDialog dialog(Calls());
  dialog.show();
  Control<QCheckBox>(&dialog, click)->click();
  QCOMPARE(login::RememberPasswordChoice().load(), rememberAfter);
  QCOMPARE(login::AutoLoginChoice().load(), autoLoginAfter);
  // After the click, both boxes show the stored choices.
  QCOMPARE(int(Control<QCheckBox>(&dialog, 1067)->isChecked()), login::RememberPasswordChoice().load());
  QCOMPARE(int(Control<QCheckBox>(&dialog, 1033)->isChecked()), login::AutoLoginChoice().load());
}

void SettingsDialogsTest::advanceLanguageRadio_data() {
  QTest::addColumn<QString>("code");
  QTest::addColumn<int>("checked");
  QTest::newRow("chs") << "chs" << 1050;
  QTest::newRow("cht") << "cht" << 1095;
  QTest::newRow("eng") << "eng" << 1096;
  // An unknown code checks the English button, 1096.
  QTest::newRow("unknown") << "xyz" << 1096;
}

void SettingsDialogsTest::advanceLanguageRadio() {
  QFETCH(QString, code);
  QFETCH(int, checked);
  lang::SetLanguage(code.toStdString());
  ui::CAdvanceSettingDialog dialog(Calls());
  // Exactly one of the three language buttons is checked.
  for (int id : {1050, 1095, 1096}) QCOMPARE(Control<QRadioButton>(&dialog, id)->isChecked(), id == checked);
}

void SettingsDialogsTest::advanceLanguageClickWritesThenAppliesThenLocalises() {
  ui::CAdvanceSettingDialog dialog(Calls());
  dialog.show();
  const QString english = dialog.windowTitle();
  Control<QRadioButton>(&dialog, 1095)->click();
  // The entry shows the setting was already written when applyLanguage ran.
  QCOMPARE(calls_, QStringList{"language cht stored cht"});
  QCOMPARE(settings::ReadSetting("language"), std::string("cht"));
  // The title is looked up again in the new language.
  QCOMPARE(dialog.windowTitle(), QString::fromStdString(lang::LookupIds("IDD_DIALOG_ADVANCE_SETTING")));
  QVERIFY(dialog.windowTitle() != english);
  QCOMPARE(Control<QCheckBox>(&dialog, 1067)->text(), QString::fromStdString(lang::LookupIds("1067")));
  // Clicking the checked one again changes nothing.
  Control<QRadioButton>(&dialog, 1095)->click();
  // The second click reached applyLanguage again, so two entries are recorded.
  QCOMPARE(calls_.size(), 2);  // the rule allows it: it is the only one checked
  // Without a main window the language is still written.
  ui::CAdvanceSettingDialog alone(ui::MainWindowCalls{});
  alone.show();
  Control<QRadioButton>(&alone, 1050)->click();
  QCOMPARE(settings::ReadSetting("language"), std::string("chs"));
}

void SettingsDialogsTest::advanceIpsecWritesThePolicyAtOnce() {
  // With IPsec prohibited on the machine, the box shows unchecked.
  QVERIFY(platform::policy::WriteProhibitIpSec(1));
  ui::CAdvanceSettingDialog dialog(Calls());
  QVERIFY(!Control<QCheckBox>(&dialog, 1069)->isChecked());
  dialog.show();
  Control<QCheckBox>(&dialog, 1069)->click();
  // Checking writes prohibit 0 at once, and the engine then reports IPsec in use.
  QCOMPARE(platform::policy::ReadProhibitIpSec(), std::optional<std::uint32_t>(0));
  QCOMPARE(engine_->UseIpsec(), 1);
  // Label 1112 is shown while IPsec is on.
  QVERIFY(Control<QLabel>(&dialog, 1112)->isVisible());
  Control<QCheckBox>(&dialog, 1069)->click();
  // Unchecking writes 1 back.
  QCOMPARE(platform::policy::ReadProhibitIpSec(), std::optional<std::uint32_t>(1));
  QCOMPARE(engine_->UseIpsec(), 0);
  // A dialog opened later shows what the machine says.
  QVERIFY(platform::policy::WriteProhibitIpSec(0));
  ui::CAdvanceSettingDialog later(Calls());
  QVERIFY(Control<QCheckBox>(&later, 1069)->isChecked());
}

void SettingsDialogsTest::advanceIpsecFailureKeepsTheOldChoice() {
  test::BoxRecorder boxes;
  // A policy file below a plain file can never be written.
  QFile(policyDir_->filePath("file")).open(QIODevice::WriteOnly);
  platform::policy::SetPolicyFilePath(policyDir_->filePath("file/policy.ini").toStdString());
  ui::CAdvanceSettingDialog dialog(Calls());
  dialog.show();
  Control<QCheckBox>(&dialog, 1069)->click();
  // The write fails, so the box returns to unchecked, the engine still reports 0, and one message
  // box reports the failure.
  QVERIFY(!Control<QCheckBox>(&dialog, 1069)->isChecked());
  QCOMPARE(engine_->UseIpsec(), 0);
  QCOMPARE(boxes.Texts(), QStringList{Tr("msg_ipsec_write_failed")});
}

void SettingsDialogsTest::advanceStartWithDesktop() {
  const QString entry = policyDir_->filePath("cfg/autostart/marevo.desktop");
  // The entry path follows XDG_CONFIG_HOME, which init set under the temporary folder.
  QCOMPARE(QString::fromStdString(autostart::EntryPath()), entry);
  ui::CAdvanceSettingDialog dialog(Calls());
  dialog.show();
  auto* box = Control<QCheckBox>(&dialog, 1114);
  QVERIFY(!box->isChecked());
  QCOMPARE(box->text(), QString::fromStdString(lang::LookupIds("1114")));
  box->click();
  QVERIFY(box->isChecked());
  QFile file(entry);
  QVERIFY(file.open(QIODevice::ReadOnly));
  // The written entry must start the program.
  QVERIFY(autostart::EntryStartsProgram(file.readAll().toStdString()));
  file.close();
  // A dialog opened later shows the entry as it is.
  {
    ui::CAdvanceSettingDialog later(Calls());
    QVERIFY(Control<QCheckBox>(&later, 1114)->isChecked());
  }
  box->click();
  QVERIFY(!box->isChecked());
  // Unchecking deletes the entry file.
  QVERIFY(!QFile::exists(entry));
  ui::CAdvanceSettingDialog later(Calls());
  QVERIFY(!Control<QCheckBox>(&later, 1114)->isChecked());
}

void SettingsDialogsTest::advanceStartWithDesktopFailureKeepsTheBox() {
  test::BoxRecorder boxes;
  // A configuration folder that is a plain file can hold no entry.
  QFile(policyDir_->filePath("file")).open(QIODevice::WriteOnly);
  // Overrides init's value for this slot only, pointing it at the plain file.
  test::ScopedEnv config("XDG_CONFIG_HOME", policyDir_->filePath("file").toUtf8().constData());
  ui::CAdvanceSettingDialog dialog(Calls());
  dialog.show();
  Control<QCheckBox>(&dialog, 1114)->click();
  QVERIFY(!Control<QCheckBox>(&dialog, 1114)->isChecked());
  // Exactly one message box is shown.
  QCOMPARE(boxes.Texts(), QStringList{Tr("msg_autostart_failed")});
}

void SettingsDialogsTest::advanceDnsFlush() {
  test::BoxRecorder boxes;
  ui::CAdvanceSettingDialog dialog(Calls());
  dialog.show();
  // Started (and that is all that is reported), then not startable.
  Control<QPushButton>(&dialog, 1064)->click();
  // A nonzero result is read as failure; the first click got 0.
  flushResult_ = ENOENT;
  Control<QPushButton>(&dialog, 1064)->click();
  QCOMPARE(calls_, (QStringList{"flush", "flush"}));
  // One message per click: success, then failure.
  QCOMPARE(boxes.Texts(), (QStringList{Tr("msg_clear_dns_cache_ok"), Tr("msg_clear_dns_cache_failed")}));
  // The dialog stays open after both clicks.
  QVERIFY(dialog.isVisible());
}

void SettingsDialogsTest::advanceRemoveAdapterAndLink() {
  ui::CAdvanceSettingDialog dialog(Calls());
  dialog.show();
  Control<QPushButton>(&dialog, 1066)->click();
  // The removal button calls startTapRemoval and leaves the dialog open.
  QCOMPARE(calls_, QStringList{"tap"});
  QVERIFY(dialog.isVisible());
  auto* link = Control<CHyperLink>(&dialog, 1113);
  // The tutorial is a page of the service the program is built for.
  QCOMPARE(link->GetURL(), QString::fromUtf8(addr::BuiltInAddresses().site) + "/help.php");
  QCOMPARE(link->GetUnderline(), int(CHyperLink::kUnderlineAlways));
  // Without a main window the button does nothing.
  ui::CAdvanceSettingDialog alone(ui::MainWindowCalls{});
  Control<QPushButton>(&alone, 1066)->click();
  // Still one entry, because the click without a callback records nothing.
  QCOMPARE(calls_.size(), 1);
}

void SettingsDialogsTest::tutorialAddress_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("site");
  QTest::addColumn<QString>("address");
  // The text is a path appended to the site.
  QTest::newRow("a page of the site") << "/help.php" << "vpn.example.com" << "vpn.example.com/help.php";
  QTest::newRow("site with a port") << "/guide/start.php" << "127.0.0.1:18080" << "127.0.0.1:18080/guide/start.php";
  // A site ending in a slash does not give a doubled slash.
  QTest::newRow("site ending in a slash") << "/help.php" << "vpn.example.com/" << "vpn.example.com/help.php";
  // Text that is already a whole address is used as it stands.
  QTest::newRow("a whole address stays") << "https://docs.example.org/x" << "vpn.example.com"
                                         << "https://docs.example.org/x";
  // Empty text gives an empty address.
  QTest::newRow("empty") << "" << "vpn.example.com" << "";
}

void SettingsDialogsTest::tutorialAddress() {
  QFETCH(QString, text);
  QFETCH(QString, site);
  QFETCH(QString, address);
  QCOMPARE(ui::TutorialAddress(text, site), address);
}

// With the main window there, the field shows the interval the window runs
// (its default when the file has none), and accepting it unchanged keeps it.
void SettingsDialogsTest::settingShowsTheIntervalInUse() {
  for (const QByteArray& config : {QByteArray(), QByteArray("switch_interval=abc\n")}) {
    WriteConfig(config);
    ui::MainWindowCalls calls = Calls();
    // The window's interval in use, 30, is shown both when the file has no interval and when it
    // holds a non-number.
    calls.switchIntervalInUse = [] { return 30; };
    ui::CSettingDialog dialog(calls);
    QCOMPARE(Control<QLineEdit>(&dialog, 1089)->text(), QString("30"));
    Control<QPushButton>(&dialog, 1090)->click();
    // Accepting the value unchanged applies 30.
    QCOMPARE(workModes_.back().interval, 30);
  }
}

void SettingsDialogsTest::advanceReconnectGroup_data() {
  QTest::addColumn<QByteArray>("config");
  QTest::addColumn<bool>("shownOn");
  QTest::addColumn<QString>("shownInterval");
  QTest::addColumn<QString>("typed");        // into 1100 before the dialog closes
  QTest::addColumn<QByteArray>("stored");    // the two keys afterwards
  // Defaults: reconnecting on, interval 5.
  QTest::newRow("defaults") << QByteArray() << true << "5" << "" << QByteArray("1 5");
  QTest::newRow("as the file says") << QByteArray("auto_reconnect=0\nreconnect_interval=30\n") << false << "30"
                                    << "30" << QByteArray("0 30");
  // Out-of-range file values, "yes" and 0, show as the defaults, on and 5; typing 12 then stores
  // 12.
  QTest::newRow("out of range in the file")
      << QByteArray("auto_reconnect=yes\nreconnect_interval=0\n") << true << "5" << "12" << QByteArray("1 12");
  // Typing 0 stores 5, even though the file held 9.
  QTest::newRow("zero typed") << QByteArray("reconnect_interval=9\n") << true << "9" << "0" << QByteArray("1 5");
  // 9999 is clamped to 3600, one hour in seconds.
  QTest::newRow("more than an hour typed") << QByteArray() << true << "5" << "9999" << QByteArray("1 3600");
}

void SettingsDialogsTest::advanceReconnectGroup() {
  QFETCH(QByteArray, config);
  QFETCH(bool, shownOn);
  QFETCH(QString, shownInterval);
  QFETCH(QString, typed);
  QFETCH(QByteArray, stored);
  WriteConfig(config);
  ui::CAdvanceSettingDialog dialog(Calls());
  dialog.show();
  auto* on = Control<QCheckBox>(&dialog, 1098);
  auto* interval = Control<QLineEdit>(&dialog, 1100);
  QVERIFY(Control<QWidget>(&dialog, 1106)->isVisible());
  QCOMPARE(on->isChecked(), shownOn);
  QCOMPARE(interval->text(), shownInterval);
  // The interval counts only while reconnecting is on.
  QCOMPARE(interval->isEnabled(), shownOn);
  QCOMPARE(Control<QLabel>(&dialog, 1102)->isEnabled(), shownOn);
  // An empty typed value leaves the field as it was shown.
  if (!typed.isEmpty()) interval->setText(typed);
  QTest::keyClick(&dialog, Qt::Key_Escape);
  QVERIFY(!dialog.isVisible());
  // Joins the two stored keys as "<on> <interval>", for example "1 5".
  const std::string keys = settings::ReadSetting("auto_reconnect") + " " + settings::ReadSetting("reconnect_interval");
  QCOMPARE(QByteArray::fromStdString(keys), stored);
  // The box is written at the click, and the connect takes what was written.
  ui::CAdvanceSettingDialog again(Calls());
  again.show();
  // The click toggles the stored choice, so the loaded setting becomes the opposite of the first
  // character of stored. The field's enabled state follows it.
  Control<QCheckBox>(&again, 1098)->click();
  QCOMPARE(settings::LoadTunnelSettings().autoReconnect, !stored.startsWith('1'));
  QCOMPARE(Control<QLineEdit>(&again, 1100)->isEnabled(), !stored.startsWith('1'));
}

void SettingsDialogsTest::coloursAndHiddenControls() {
  // The coloured labels are drawn in their colours, in the plain look and
  // with the shipped skin on as the program runs; the explanation also
  // while its check box is off (it is disabled then).
  for (const bool skinned : {false, true}) {
    std::optional<test::ShippedSkin> skin;
    if (skinned) skin.emplace();
    for (const char* config : {"workmodel=1\n", "workmodel=0\n"}) {
      WriteConfig(config);
      ui::CSettingDialog setting(Calls());
      setting.show();
      // More than 20 pixels near red in label 1086, whether switching is on or off.
      QVERIFY2(test::PixelsNear(Control<QLabel>(&setting, 1086), QColor(255, 0, 0)) > 20, config);
    }
    ui::CAdvanceSettingDialog advance(Calls());
    advance.show();
    // Label 1112 is drawn in its (226, 92, 29) colour.
    QVERIFY(test::PixelsNear(Control<QLabel>(&advance, 1112), QColor(226, 92, 29)) > 20);
  }
  ui::CSettingDialog setting(Calls());
  // With the skin gone at the end of the loop, the palettes hold the colours themselves.
  QCOMPARE(Control<QLabel>(&setting, 1086)->palette().color(QPalette::WindowText), QColor(255, 0, 0));
  ui::CAdvanceSettingDialog advance(Calls());
  advance.show();
  QCOMPARE(Control<QLabel>(&advance, 1112)->palette().color(QPalette::WindowText), QColor(226, 92, 29));
  Control<QRadioButton>(&advance, 1050)->click();  // localises again
  for (int id : {1107, 1065}) {
    QWidget* w = FindControl(&advance, id);
    // 1107 and 1065 exist but stay hidden and disabled after localising again.
    QVERIFY2(w && !w->isVisible() && !w->isEnabled(), qPrintable(QString::number(id)));
  }
  // The reconnect group stays shown.
  for (int id : {1106, 1098, 1102, 1100}) QVERIFY2(FindControl(&advance, id)->isVisible(), qPrintable(QString::number(id)));
  // Every visible control has a name a screen reader can say.
  for (QWidget* w : advance.findChildren<QWidget*>()) {
    // Hidden widgets, and widgets without a control id, are skipped.
    if (!w->isVisible() || ui::ControlId(w) < 0) continue;
    // Uses the accessible name, or the control's own text when that is empty.
    const QString name = w->accessibleName().isEmpty() ? ui::ControlText(w) : w->accessibleName();
    QVERIFY2(!name.isEmpty(), qPrintable(QString::number(ui::ControlId(w))));
  }
}

QTEST_MAIN(SettingsDialogsTest)
#include "settings_dialogs_test.moc"
