// The application object's run, the templates and their texts, and the
// message box path.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <set>

#include "platform/folders.h"
#include "test_support.h"
#include "update/installer.h"
#include "ui/app.h"
#include "ui/dialog_texts.h"
#include "ui/main_dialog.h"
#include "ui/message_box.h"
#include "ui/single_instance.h"
#include "ui_about_dialog.h"
#include "ui_advance_setting_dialog.h"
#include "ui_login_dialog.h"
#include "ui_main_dialog.h"
#include "ui_pop_dialog.h"
#include "ui_setting_dialog.h"
#include "ui_test_support.h"

using namespace mv;
using mv::test::Tr;

namespace {

// Collects the ids of every descendant widget, since findChildren searches the whole tree; widgets
// whose ControlId is negative carry no id and are skipped. The set folds repeated ids into one
// entry, which is why templatesCarryTheirIds counts the widgets separately.
std::set<int> Ids(QWidget* w) {
  std::set<int> ids;
  for (QWidget* c : w->findChildren<QWidget*>())
    if (ui::ControlId(c) >= 0) ids.insert(ui::ControlId(c));
  return ids;
}

// The uic form object only builds widgets parented to the dialog, so it can go out of scope when
// setupUi returns; the tests then reach the controls through their ids alone.
template <typename Form>
std::unique_ptr<QDialog> Make() {
  auto d = std::make_unique<QDialog>();
  Form form;
  form.setupUi(d.get());
  return d;
}

// Runs `step` on the event loop until it returns true (at most 10 s) or
// `owner` goes.
void Soon(QObject* owner, std::function<bool()> step) {
  // Parenting the timer to `owner` deletes it with the owner, so polling stops once the owner is
  // gone even if `step` never succeeds.
  auto* timer = new QTimer(owner);
  QElapsedTimer clock;
  clock.start();
  QObject::connect(timer, &QTimer::timeout, timer, [timer, step, clock] {
    // The clock is copied into the lambda still running, so elapsed() counts from the call to
    // Soon; with 50 ms ticks, a step that never succeeds is tried about 200 times before the timer
    // gives up. deleteLater is used because this runs inside the timer's own timeout slot.
    if (step() || clock.elapsed() > 10000) {
      timer->stop();
      timer->deleteLater();
    }
  });
  // Ticks only arrive while an event loop spins, so the steps run inside the blocking call that
  // follows, such as InitInstance or a modal box.
  timer->start(50);
}

// The update check reports up to date as soon as it starts, and the log-in call ignores its
// arguments and returns 0, which logInOpensTheMainWindow shows is taken as a successful log-in
// because the main window then appears.
ui::LoginDialogServices AcceptingLogin() {
  ui::LoginDialogServices s;
  struct Ended : login::UpdateCheck {
    bool Start() override { return true; }
    int State() const override { return login::kUpdateUpToDate; }
    login::LoginAddresses Addresses() const override { return {"cur", "", "", ""}; }
  };
  // A factory rather than one object, so each dialog that asks gets its own check.
  s.makeUpdateCheck = [] { return std::make_unique<Ended>(); };
  s.login = [](const std::string&, std::stop_token) { return 0; };
  return s;
}

}  // namespace

// Each private slot is one Qt Test case, run in declaration order; a slot ending in _data supplies
// the rows for its namesake.
class AppTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void templatesCarryTheirIds_data();
  void templatesCarryTheirIds();
  void dialogTextsByControlId();
  void messageBoxesGoThroughOnePath();
  void missingConfigFolder_data();
  void missingConfigFolder();
  void cancelledLogInEndsTheRun();
  void startDuringAnUpdateLeaves();
  void startAfterAKilledInstallRollsItBack();
  void logInOpensTheMainWindow();

 private:
  // Lives as long as the test object, so the runtime folder set in initTestCase stays valid for
  // every case.
  test::RuntimeFolder runtime_;
};

void AppTest::initTestCase() {
  // Every run of the program here gets its own lock and socket.
  qputenv("XDG_RUNTIME_DIR", runtime_.Path().toUtf8());
}

// Each row pairs a template's dialog key with the exact set of control ids it must carry.
void AppTest::templatesCarryTheirIds_data() {
  QTest::addColumn<QString>("key");
  QTest::addColumn<QList<int>>("ids");
  QTest::newRow("log-in") << "IDD_DIALOG_LOGIN" << QList<int>{1, 2, 1000, 1001, 1003, 1004, 1005, 1007, 1032, 1033, 1056};
  QTest::newRow("main") << "IDD_TESVORCLIENT_DIALOG"
                        << QList<int>{1006, 1008, 1009, 1010, 1011, 1015, 1016, 1017, 1018, 1019, 1020, 1021,
                                      1028, 1029, 1030, 1031, 1034, 1036, 1037, 1049, 1051, 1071, 1072, 1073,
                                      1074, 1075, 1076};
  QTest::newRow("about") << "IDD_ABOUTBOX" << QList<int>{1038, 1039, 1040, 1041, 1070};
  QTest::newRow("switching") << "IDD_DIALOG_SETTING"
                             << QList<int>{2, 1082, 1083, 1085, 1086, 1087, 1088, 1089, 1090, 1091};
  QTest::newRow("advanced") << "IDD_DIALOG_ADVANCE_SETTING"
                            << QList<int>{1033, 1050, 1064, 1065, 1066, 1067, 1069, 1095, 1096, 1097, 1098, 1099,
                                          1100, 1101, 1102, 1103, 1104, 1105, 1106, 1107, 1112, 1113, 1114};
  QTest::newRow("pop-up") << "IDD_DIALOG_POP" << QList<int>{1063};
}

// The key picks the uic form; the dialog must report the same key in its dialogKey property and
// carry exactly the listed ids.
void AppTest::templatesCarryTheirIds() {
  QFETCH(QString, key);
  QFETCH(QList<int>, ids);
  std::unique_ptr<QDialog> d;
  if (key == "IDD_DIALOG_LOGIN") d = Make<Ui::LoginDialog>();
  if (key == "IDD_TESVORCLIENT_DIALOG") d = Make<Ui::MainDialog>();
  if (key == "IDD_ABOUTBOX") d = Make<Ui::AboutDialog>();
  if (key == "IDD_DIALOG_SETTING") d = Make<Ui::SettingDialog>();
  if (key == "IDD_DIALOG_ADVANCE_SETTING") d = Make<Ui::AdvanceSettingDialog>();
  if (key == "IDD_DIALOG_POP") d = Make<Ui::PopDialog>();
  // Fails for a key that none of the branches above handles.
  QVERIFY(d);
  QCOMPARE(d->property("dialogKey").toString(), key);
  QCOMPARE(Ids(d.get()), std::set<int>(ids.begin(), ids.end()));
  // Each id once per template: the texts are found by id.
  int withId = 0;
  // A duplicate would pass the set comparison but not this count: two widgets with 1033 leave one
  // set entry yet make withId one more than ids.size().
  for (QWidget* c : d->findChildren<QWidget*>()) withId += ui::ControlId(c) >= 0;
  QCOMPARE(withId, ids.size());
  // isVisible is false for every child of an unshown window, so the dialog is shown first; without
  // that, the hidden checks would pass trivially and the visible checks would fail.
  if (key == "IDD_DIALOG_ADVANCE_SETTING") {
    d->show();
    for (int id : {1065, 1107}) {
      QVERIFY2(!ui::FindControl(d.get(), id)->isVisible(), qPrintable(QString::number(id)));
      QVERIFY(!ui::FindControl(d.get(), id)->isEnabled());
    }
    // The reconnect group is shown and in use.
    for (int id : {1098, 1100, 1102, 1106}) QVERIFY2(ui::FindControl(d.get(), id)->isVisible(), qPrintable(QString::number(id)));
  }
}

// Writes a language table xx whose [IDS] section maps the dialog key and ids 10 to 16 to texts,
// then applies it to hand-built widgets of several classes.
void AppTest::dialogTextsByControlId() {
  test::ProgramFolder folder;
  test::WriteBytes("language/xx.lng",
                   "[IDS]\nmy_dialog=Caption\n10=Label text\n11=Button text\n12=Group text\n13=Inner box\n"
                   "14=Edit text\n15=not found\n16=\n");
  lang::SetLanguage("xx");
  QDialog d;
  d.setWindowTitle("template caption");
  // Parents each widget to the dialog, tags it with its id and sets its text through
  // SetControlText, so all widget classes are set the same way.
  auto make = [&d](QWidget* w, int id, const QString& text) {
    w->setParent(&d);
    w->setProperty(ui::kCtrlIdProperty, id);
    ui::SetControlText(w, text);
    return w;
  };
  auto* label = make(new QLabel, 10, "t10");
  auto* button = make(new QPushButton, 11, "t11");
  auto* group = make(new QGroupBox, 12, "t12");
  auto* inner = make(new QCheckBox, 13, "t13");
  // Moved under the group box so the lookup must reach controls nested below the dialog's direct
  // children.
  inner->setParent(group);
  auto* edit = make(new QLineEdit, 14, "t14");
  auto* literal = make(new QLabel, 15, "t15");
  auto* empty = make(new QLabel, 16, "t16");
  auto* missing = make(new QLabel, 17, "t17");
  // Has no id property, so ApplyDialogTexts must leave its text alone.
  auto* noId = new QLabel("plain", &d);

  // The caption is the table text, a blank and the version: "Caption" + " " + "1.1.2.1231".
  ui::ApplyDialogTexts(&d, "MY_DIALOG", "1.1.2.1231");  // dialog keys match without regard to case
  QCOMPARE(d.windowTitle(), QString("Caption 1.1.2.1231"));
  QCOMPARE(ui::ControlText(label), QString("Label text"));
  QCOMPARE(ui::ControlText(button), QString("Button text"));
  QCOMPARE(ui::ControlText(group), QString("Group text"));
  QCOMPARE(ui::ControlText(inner), QString("Inner box"));
  QCOMPARE(ui::ControlText(edit), QString("Edit text"));
  // The entry whose value is "not found", the empty entry and id 17, which has no entry, all keep
  // their template texts.
  QCOMPARE(ui::ControlText(literal), QString("t15"));
  QCOMPARE(ui::ControlText(empty), QString("t16"));
  QCOMPARE(ui::ControlText(missing), QString("t17"));
  QCOMPARE(noId->text(), QString("plain"));

  // Without a version the caption is the bare table text; an unknown dialog key then leaves the
  // caption from the previous call unchanged.
  ui::ApplyDialogTexts(&d, "my_dialog");
  QCOMPARE(d.windowTitle(), QString("Caption"));
  ui::ApplyDialogTexts(&d, "other_dialog", "1.1.2.1231");
  QCOMPARE(d.windowTitle(), QString("Caption"));
  // Without a table nothing changes.
  lang::SetLanguage("none");
  // Read back through the text property directly, so the check does not depend on ControlText.
  ui::SetControlText(label, "kept");
  ui::ApplyDialogTexts(&d, "my_dialog", "x");
  QCOMPARE(d.windowTitle(), QString("Caption"));
  QCOMPARE(label->property("text").toString(), QString("kept"));
}

void AppTest::messageBoxesGoThroughOnePath() {
  // With the chs program folder, the caption must be that table's msg_title text.
  test::ProgramFolder folder("chs");
  {
    // The recorder captures each box and answers with the preset Cancel instead of showing it; its
    // scope ends before the second half, so the real box path is used there.
    test::BoxRecorder boxes(QMessageBox::Cancel);
    QCOMPARE(ui::CTesvorClientApp::DoMessageBox("text", QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Question),
             QMessageBox::Cancel);
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes[0].text, QString("text"));
    QCOMPARE(boxes.boxes[0].caption, Tr("msg_title"));
    QCOMPARE(boxes.boxes[0].buttons, QMessageBox::Ok | QMessageBox::Cancel);
    QCOMPARE(boxes.boxes[0].icon, QMessageBox::Question);
  }
  // Without the hook a real box comes up, owned by no window.
  QString title, text;
  // Starts true so that a step that never ran would fail QVERIFY(!owned) instead of passing
  // silently.
  bool owned = true;
  QObject owner;
  // DoMessageBox blocks in the box's own event loop, which lets the timer fire; the step waits for
  // the box, reads it and clicks Ok so the call returns Ok.
  Soon(&owner, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return false;
    title = box->windowTitle();
    text = box->text();
    owned = box->parent() != nullptr;
    box->button(QMessageBox::Ok)->click();
    return true;
  });
  QCOMPARE(ui::DoMessageBox("<b>plain</b>"), QMessageBox::Ok);
  QCOMPARE(title, Tr("msg_title"));
  QCOMPARE(text, QString("<b>plain</b>"));
  QVERIFY(!owned);
}

// Each row sets LANG and gives a phrase the missing-folder message must contain in that language.
void AppTest::missingConfigFolder_data() {
  QTest::addColumn<QByteArray>("locale");
  QTest::addColumn<QString>("needle");
  QTest::newRow("English") << QByteArray("en_US.UTF-8") << "The folder \"config\" was not found";
  QTest::newRow("Simplified Chinese") << QByteArray("zh_CN.UTF-8") << "找不到文件夹“config”";
  QTest::newRow("Traditional Chinese") << QByteArray("zh_TW.UTF-8") << "找不到資料夾「config」";
}

void AppTest::missingConfigFolder() {
  QFETCH(QByteArray, locale);
  QFETCH(QString, needle);
  test::ProgramFolder folder;
  // Removes config and clears the chosen language, then reloads the table, so the message language
  // can only come from the environment.
  QDir("config").removeRecursively();
  lang::SetLanguage("");
  lang::LoadStringTable();
  // LC_ALL overrides LC_MESSAGES, which overrides LANG, so both are unset for LANG to decide.
  test::ScopedEnv lcAll("LC_ALL", nullptr);
  test::ScopedEnv lcMsg("LC_MESSAGES", nullptr);
  test::ScopedEnv lang("LANG", locale.constData());
  test::BoxRecorder boxes;
  ui::CTesvorClientApp app;
  // Start must fail with exactly one box and must not create the config folder it reports as
  // missing.
  QVERIFY(!app.InitInstance());
  QCOMPARE(boxes.boxes.size(), 1);
  QVERIFY2(boxes.boxes[0].text.contains(needle), qPrintable(boxes.boxes[0].text));
  QVERIFY(!QFile::exists("config"));
}

// Button 2 of the log-in template ends the run: start returns false, the main window never existed
// and the app no longer holds the log-in dialog.
void AppTest::cancelledLogInEndsTheRun() {
  test::ProgramFolder folder;
  test::BoxRecorder boxes;
  ui::CTesvorClientApp app;
  app.SetLoginServices(AcceptingLogin());
  bool sawMain = false;
  // sawMain is updated on every tick before the visibility check, so a main window that appears
  // even briefly is caught.
  Soon(&app, [&] {
    sawMain |= app.MainDialog() != nullptr;
    if (!app.LoginDialog() || !app.LoginDialog()->isVisible()) return false;
    qobject_cast<QPushButton*>(ui::FindControl(app.LoginDialog(), 2))->click();
    return true;
  });
  QVERIFY(!app.InitInstance());
  QVERIFY(!sawMain);
  QVERIFY(!app.LoginDialog());
  // The first start made the settings file with the language of the system.
  QVERIFY(QFile::exists("config/config.ini"));
  // The start applied a style sheet to the application.
  QVERIFY(!qApp->styleSheet().isEmpty());
}

void AppTest::startDuringAnUpdateLeaves() {
  test::ProgramFolder folder;
  // The updater of this folder holds the lock while it installs.
  fs::FileLock updater;
  // Taking the lock here first makes sure it was free, so the app's refusal can only come from
  // this holder.
  QCOMPARE(updater.TryAcquire(update::kUpdateLock), fs::FileLock::Result::kAcquired);
  test::WriteBytes("config/update.ini", "pending");
  test::BoxRecorder boxes;
  ui::CTesvorClientApp app;
  app.SetLoginServices(AcceptingLogin());
  bool sawLogin = false;
  // Never succeeds; it only samples for a log-in dialog until the app is destroyed or 10 s pass.
  Soon(&app, [&] {
    sawLogin |= app.LoginDialog() != nullptr;
    return false;
  });
  QVERIFY(!app.InitInstance());
  QVERIFY(!sawLogin);
  QCOMPARE(boxes.Texts(), QStringList{Tr("msg_update_working")});
  // The pending update file is left byte for byte as it was.
  QCOMPARE(QString::fromStdString(test::ReadBytes("config/update.ini")), QString("pending"));
}

void AppTest::startAfterAKilledInstallRollsItBack() {
  test::ProgramFolder folder;
  // An updater was killed after it had put the new program in place and
  // before the new file was moved in: the journal names both.
  test::WriteBytes("marevo-data.txt", "new");
  test::WriteBytes("config/update-backup.AAAAAA/marevo-data.txt", "old");
  test::WriteBytes("config/update-staging.BBBBBB/plugin/extra.txt", "new extra");
  QDir().mkpath("plugin");
  update::Journal j;
  j.staging = "update-staging.BBBBBB";
  j.backup = "update-backup.AAAAAA";
  // The flag is set for the file that has a copy in the backup folder and clear for the one that
  // exists only in staging.
  j.files = {{"marevo-data.txt", true}, {"plugin/extra.txt", false}};
  j.madeFolders = {"plugin"};
  test::WriteBytes(update::kUpdateJournal, update::JournalText(j));
  test::BoxRecorder boxes;
  ui::CTesvorClientApp app;
  app.SetLoginServices(AcceptingLogin());
  bool seen = false;
  QString dataAtLogin;
  // Reads the data file at the moment the log-in dialog is visible, which proves the rollback ran
  // before it, then cancels with button 2.
  Soon(&app, [&] {
    if (!app.LoginDialog() || !app.LoginDialog()->isVisible()) return false;
    seen = true;
    dataAtLogin = QString::fromStdString(test::ReadBytes("marevo-data.txt"));
    qobject_cast<QPushButton*>(ui::FindControl(app.LoginDialog(), 2))->click();
    return true;
  });
  QVERIFY(!app.InitInstance());
  QVERIFY(seen);
  // Rolled back before the log-in dialog came up.
  QCOMPARE(dataAtLogin, QString("old"));
  // The folder recorded in madeFolders is removed, along with the journal, staging and backup
  // folders.
  QVERIFY(!QFile::exists("plugin"));
  QVERIFY(!QFile::exists(update::kUpdateJournal));
  QVERIFY(!QFile::exists("config/update-staging.BBBBBB"));
  QVERIFY(!QFile::exists("config/update-backup.AAAAAA"));
}

void AppTest::logInOpensTheMainWindow() {
  test::ProgramFolder folder;
  test::WriteBytes("config/config.ini", "[Setting]\nlanguage=chs\n");
  test::BoxRecorder boxes;
  ui::CTesvorClientApp app;
  app.SetLoginServices(AcceptingLogin());
  // Collects the dialogKey of each window the app reports as raised, in order.
  QStringList raised;
  connect(&app, &ui::CTesvorClientApp::raised, this,
          [&raised](QWidget* w) { raised << w->property("dialogKey").toString(); });
  QString loginCaption, mainCaption, switchedCaption;
  // The default branch does not advance, so a complete run ends with step at 3.
  int step = 0;
  int sent = 0;
  Soon(&app, [&] {
    switch (step) {
      case 0:  // the log-in dialog: a second start raises it
        if (!app.LoginDialog() || !app.LoginDialog()->isVisible()) return false;
        loginCaption = app.LoginDialog()->windowTitle();
        app.LoginDialog()->showMinimized();
        // Send returns a bool that adds 1 when delivered; three sends in all make sent 3.
        sent += ui::SingleInstance::Send("raise");
        ++step;
        return false;
      case 1:
        if (raised.count() < 1) return false;
        // Fields 1000 and 1001 are filled and button 1 is clicked to log in; AcceptingLogin
        // accepts any input.
        qobject_cast<QLineEdit*>(ui::FindControl(app.LoginDialog(), 1000))->setText("kim");
        qobject_cast<QLineEdit*>(ui::FindControl(app.LoginDialog(), 1001))->setText("pw");
        qobject_cast<QPushButton*>(ui::FindControl(app.LoginDialog(), 1))->click();
        ++step;
        return false;
      case 2:  // the main window, raised in turn, and switched to English from outside
        if (!app.MainDialog() || !app.MainDialog()->isVisible()) return false;
        mainCaption = app.MainDialog()->windowTitle();
        sent += ui::SingleInstance::Send("raise");
        sent += ui::SingleInstance::Send("language 2");
        ++step;
        return false;
      default:
        // Waits until "language 2" has taken effect, which here makes the current language eng,
        // and for the second raise; rejecting the main window then ends the run.
        if (raised.count() < 2 || lang::CurrentLanguage() != "eng") return false;
        switchedCaption = app.MainDialog()->windowTitle();
        app.MainDialog()->reject();
        return true;
    }
  });
  QVERIFY(!app.InitInstance());
  QCOMPARE(step, 3);
  QCOMPARE(sent, 3);
  QCOMPARE(raised, (QStringList{"IDD_DIALOG_LOGIN", "IDD_TESVORCLIENT_DIALOG"}));
  // Captions: the table's text, for the main window followed by a blank and
  // the version; the language switch is not saved (the main window writes
  // only the defaults of its latency settings, and its first request to the
  // back end the default time-out).
  lang::SetLanguage("chs");
  QCOMPARE(loginCaption, QString::fromStdString(lang::LookupIds("IDD_DIALOG_LOGIN")));
  QCOMPARE(mainCaption, QString::fromStdString(lang::LookupIds("IDD_TESVORCLIENT_DIALOG")) + " 1.1.2.1231");
  lang::SetLanguage("eng");
  QCOMPARE(switchedCaption, QString::fromStdString(lang::LookupIds("IDD_TESVORCLIENT_DIALOG")) + " 1.1.2.1231");
  const std::string config = test::ReadBytes("config/config.ini");
  // rfind at position 0 is a prefix test: the file must begin with exactly these lines.
  QVERIFY2(config.rfind("[Setting]\nlanguage=chs\nping_tries=5\nauto_ping=1\n", 0) == 0, config.c_str());
  QVERIFY2(config.find("eng") == std::string::npos, config.c_str());
  // After the main window closes, the app no longer holds it.
  QVERIFY(!app.MainDialog());
}

// QTEST_MAIN creates the QApplication; the moc include is needed because a Q_OBJECT class is
// defined in this source file.
QTEST_MAIN(AppTest)
#include "app_test.moc"
