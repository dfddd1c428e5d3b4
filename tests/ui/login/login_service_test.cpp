// The log-in dialog and the application against a real marevo-service: the
// update check with its four outcomes, the log-in with its outcomes, the
// saved log-in, and the order of the two.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QElapsedTimer>
#include <QTimer>

#include <unistd.h>

#include <clocale>
#include <filesystem>

#include "app/language.h"
#include "app/session.h"
#include "app/settings.h"
#include "backend.h"
#include "login/base64.h"
#include "login/credentials.h"
#include "platform/ini_store.h"
#include "test_support.h"
#include "ui/app.h"
#include "ui/dialog_texts.h"
#include "ui/login_dialog.h"
#include "ui/single_instance.h"
#include "ui_test_support.h"
#include "unit/net/service_fixture.h"
#include "net/account.h"
#include "tunnel/tunnel_state.h"
#include "update/auto_updater.h"

using namespace mv;
using mv::test::Tr;

namespace {

// Test accounts and one server, shared by every published data set: "lena" with password "pw1" is
// the account most tests log in with, "张三" checks non-ASCII names and passwords, and
// refuse_message is the reason text the refused case expects after "str_logfailed:".
constexpr const char* kAccounts =
    "[service]\nrefuse_message=wrong user name or password\n"
    "[account lena]\npassword=pw1\nsrvname=VIP\nsrvtype=vip\nnotifyinterval=0\n"
    "[account 张三]\npassword=密码 1\nsrvtype=vip\nnotifyinterval=0\n"
    "[server s1]\nregion=香港\nname=香港 01\naddress=10.200.0.1\ndescription=x\navailability=1\nload=1\n"
    "capacity=100\nudp_port=1194\ntcp_port=443\n";

// The published release; `extra` adds sections (misbehaviour), `release`
// lines of the release itself.
std::string Data(const std::string& version = "1.1.2.1231", const std::string& loginUrl = "{host}/windows.php",
                 const std::string& extra = "", const std::string& release = "") {
  return std::string(kAccounts) + "[release]\nfolder=release\nsigning_key=" MV_UPDATE_TEST_KEY "\n" +
         "mainUpdate={host}/version.ini\ndownloadURL={host}/release\n" +
         "loginURL=" + loginUrl + "\nsite={host}\nadURL={host}\n" + release + "[release.UPDATE]\nmarevo=" + version +
         "\n" + extra;
}

// Looks up a dialog control by numeric id and casts it to the expected widget type.
template <typename T>
T* Control(QWidget* w, int id) {
  auto* c = qobject_cast<T*>(ui::FindControl(w, id));
  // qFatal ends the whole run, so a missing or wrongly typed control fails loudly instead of being
  // dereferenced as null.
  if (!c) qFatal("control %d missing", id);
  return c;
}

// Id 1003 is the label the dialog writes its status and error texts into.
QString Status(QWidget* w) { return Control<QLabel>(w, 1003)->text(); }

// Id 1000 takes the user name and id 1001 the password.
void Fill(QWidget* d, const QString& name, const QString& password) {
  Control<QLineEdit>(d, 1000)->setText(name);
  Control<QLineEdit>(d, 1001)->setText(password);
}

// Runs `step` on the event loop until it returns true (at most 20 s) or
// `owner` goes.
void Soon(QObject* owner, std::function<bool()> step) {
  // Parented to `owner`, so destroying the owner also destroys the timer and ends the polling;
  // this lets a step drive the UI while InitInstance blocks in its own loop.
  auto* timer = new QTimer(owner);
  QElapsedTimer clock;
  clock.start();
  // `step` and `clock` are captured by value, so the timer keeps working after Soon returns.
  QObject::connect(timer, &QTimer::timeout, timer, [timer, step, clock] {
    if (step() || clock.elapsed() > 60000) {  // a loaded machine may take long to get there
      timer->stop();
      timer->deleteLater();
    }
  });
  // Polls every 50 ms.
  timer->start(50);
}

}  // namespace

// Each test starts a fresh program folder and service process, builds the log-in dialog or the
// whole application against it, and checks the dialog's status, message boxes, files and the
// requests the service logged.
class LoginServiceTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs once, before any test.
  void initTestCase();
  void init();
  // Runs after each test function.
  void cleanup();

  void outcomeOfTheLogIn_data();
  void outcomeOfTheLogIn();
  void savedRecordAfterLogIn_data();
  void savedRecordAfterLogIn();
  void automaticLogInWithTheSavedPassword();
  void secondPressIsIgnored();
  void updateOutcomes_data();
  void updateOutcomes();
  void logInWaitsForTheUpdateCheck();
  void newAddressesFailThenCurrentOnesAreKept();
  void acceptedLogInOpensTheMainWindow();
  void handOffEndsTheProgram();
  void updaterThatCannotStartLeavesTheProgramGoingOn();
  void copyOfAnotherUserAnnouncesTheDownloadPage();
  void failedInstallIsToldOnceAndNotHandedOverAgain();
  void cancelWhileTheCheckStallsEndsTheRunAtOnce();
  void cancelDuringTheLogInLeavesNothingBehind();

 private:
  // The program folder's version file, pointing at the service.
  void WriteVersionFile(const std::string& loginUrl, const std::string& version = "1.1.2.1231") {
    // Addresses are stored scrambled, as the program reads them; the version defaults to the one
    // Data publishes, so the check finds nothing newer.
    test::WriteBytes("config/version.ini", "[URL]\nmainUpdate=" + service::ScrambleAddress(service_->Url("/version.ini")) +
                                               "\nloginURL=" + service::ScrambleAddress(loginUrl) +
                                               "\n[UPDATE]\nmarevo=" + version + "\n");
  }
  ui::LoginDialogServices Services() {
    // Passes the version-file, service base and release addresses of the running service; tests
    // that need a hook can change the returned struct before building the dialog.
    return ui::CTesvorClientApp::DefaultLoginServices(
        {service_->Url("/version.ini"), service_->Url(""), service_->Url("/release")});
  }
  int Posts(const std::string& path) {
    int n = 0;
    // Each logged request is a JSON text; the bool sum counts one for each POST to `path`.
    for (const auto& r : service_->Requests())
      n += test::JsonField(r, "method") == "POST" && test::JsonField(r, "path") == path;
    return n;
  }

  // True only when the test could enter its own network namespace; the "name not resolved" row is
  // skipped otherwise.
  bool privateNetwork_ = false;
  // A per-run folder that XDG_RUNTIME_DIR is pointed at in initTestCase.
  test::RuntimeFolder runtime_;
  // Recreated for each test in init and removed in cleanup.
  std::unique_ptr<test::ProgramFolder> folder_;
  // Recreated for each test; tests swap its data with SetData before building the dialog.
  std::unique_ptr<test::ServiceProcess> service_;
};

void LoginServiceTest::initTestCase() {
  // Name look-ups fail inside a network of our own, without leaving the machine.
  privateNetwork_ = test::EnterPrivateNetwork();
  // User names and passwords go out in the locale's character set.
  std::setlocale(LC_ALL, "C.UTF-8");
  // Points the runtime directory at the test's own folder, so runs do not share it with other
  // programs or earlier runs.
  qputenv("XDG_RUNTIME_DIR", runtime_.Path().toUtf8());
}

void LoginServiceTest::init() {
  // A new program folder for each test, so files written by one test cannot reach the next.
  folder_ = std::make_unique<test::ProgramFolder>();
  service_ = std::make_unique<test::ServiceProcess>(Data());
  WriteVersionFile(service_->Url("/windows.php"));
  // What a new release publishes (its hash is in the version file).
  test::WriteBytes(service_->dir() / "release" / "marevo", "new program");
  // A stand-in updater that notes how it was started.
  test::WriteBytes("mvupdate", "#!/bin/sh\nprintf '%s\\n' \"$@\" > updater-args.txt\n");
  std::filesystem::permissions("mvupdate", std::filesystem::perms(0755));
}

void LoginServiceTest::cleanup() {
  // The service process is stopped before the folder it was set up beside is removed.
  service_.reset();
  folder_.reset();
}

void LoginServiceTest::outcomeOfTheLogIn_data() {
  QTest::addColumn<QString>("password");
  // A non-empty value replaces the log-in address in both the version file and the published data.
  QTest::addColumn<QString>("loginUrl");  // empty: the service
  QTest::addColumn<QByteArray>("extra");
  QTest::addColumn<QByteArray>("status");  // empty: accepted
  QTest::newRow("accepted") << "pw1" << "" << QByteArray() << QByteArray();
  QTest::newRow("refused") << "wrong" << "" << QByteArray() << QByteArray("str_logfailed");
  // ".invalid" names never resolve, and inside the private network the look-up fails without
  // leaving the machine.
  QTest::newRow("name not resolved") << "pw1" << "nothere.invalid/windows.php" << QByteArray()
                                     << QByteArray("str_login_domerr");
  // The 4000 ms delay on the log-in address outlasts the one-unit request time-out the test writes
  // before opening the dialog.
  QTest::newRow("time-out") << "pw1" << "" << QByteArray("[misbehave /windows.php]\ndelay_ms=4000\n")
                            << QByteArray("str_login_timeout");
  // Loopback port 1, where this row expects a connection failure rather than a time-out.
  QTest::newRow("cannot connect") << "pw1" << "127.0.0.1:1/windows.php" << QByteArray()
                                  << QByteArray("str_login_neterr");
}

void LoginServiceTest::outcomeOfTheLogIn() {
  QFETCH(QString, password);
  QFETCH(QString, loginUrl);
  QFETCH(QByteArray, extra);
  QFETCH(QByteArray, status);
  if (loginUrl.contains(".invalid") && !privateNetwork_) QSKIP("needs a network namespace of its own (root)");
  const std::string url = loginUrl.isEmpty() ? service_->Url("/windows.php") : loginUrl.toStdString();
  // The row's own address is published too; otherwise the update check would copy the service's
  // address into the version file and the log-in would reach the service after all.
  service_->SetData(Data("1.1.2.1231", loginUrl.isEmpty() ? "{host}/windows.php" : url, extra.toStdString()));
  WriteVersionFile(url);
  // Short enough that the time-out row's delay passes it.
  settings::WriteSetting("req_timeout", std::string("1"));
  test::BoxRecorder boxes;

  ui::CLoginDialog d(Services());
  QSignalSpy finished(&d, &QDialog::finished);
  d.show();
  Fill(&d, "lena", password);
  QTest::mouseClick(Control<QPushButton>(&d, 1), Qt::LeftButton);
  // Waits up to 15 s for the log-in to end; every outcome then reports through the status label,
  // so no message box may have appeared.
  QTRY_VERIFY_WITH_TIMEOUT(d.LoginStatus() != login::kLoginRunning, 15000);
  QCOMPARE(boxes.Texts(), QStringList());
  if (status.isEmpty()) {
    // Accepted: the dialog closes once, and exactly one POST reached the log-in address.
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(d.result(), int(QDialog::Accepted));
    QCOMPARE(Posts("/windows.php"), 1);
    return;
  }
  QCOMPARE(finished.count(), 0);
  QVERIFY(d.isVisible());
  // A refusal shows the translated text, a colon and the reason the service sent (refuse_message
  // in kAccounts); the other failures show only their translated text.
  QCOMPARE(Status(&d), status == "str_logfailed" ? Tr("str_logfailed") + ":wrong user name or password"
                                                 : Tr(status.constData()));
  // After a refusal the same dialog accepts a second try with the right password.
  if (status == "str_logfailed") {
    // The dialog stays for another try.
    Control<QLineEdit>(&d, 1001)->setText("pw1");
    QTest::mouseClick(Control<QPushButton>(&d, 1), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
    QCOMPARE(d.result(), int(QDialog::Accepted));
  }
}

void LoginServiceTest::savedRecordAfterLogIn_data() {
  QTest::addColumn<bool>("remember");
  QTest::addColumn<bool>("autoLogin");
  QTest::newRow("password remembered") << true << false;
  QTest::newRow("automatic") << true << true;
  QTest::newRow("password not remembered") << false << false;
}

void LoginServiceTest::savedRecordAfterLogIn() {
  QFETCH(bool, remember);
  QFETCH(bool, autoLogin);
  // The connection type read at opening is written back unchanged; an older
  // copy readable by others becomes private.
  login::CredentialRecord old;
  // The connection type is not asked for in the dialog, so the value 4 can only reach the file by
  // being carried over from the old record.
  old.connectionType = 4;
  test::WriteBytes("config/usr.db", login::SerializeRecord(old));
  ui::CLoginDialog d(Services());
  QSignalSpy finished(&d, &QDialog::finished);
  d.show();
  Fill(&d, "张三", "密码 1");
  Control<QCheckBox>(&d, 1032)->setChecked(remember);
  Control<QCheckBox>(&d, 1033)->setChecked(autoLogin);
  QTest::mouseClick(Control<QPushButton>(&d, 1), Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
  QCOMPARE(d.result(), int(QDialog::Accepted));

  // The user name's bytes, the Base64 text of the password's bytes, the flags
  // and the connection type, little-endian, zero-filled to 1036 bytes.
  std::string expected(1036, '\0');
  // The two characters take three UTF-8 bytes each, hence six bytes.
  expected.replace(0, 6, "张三");
  // 12 Base64 characters at offset 512; with "remember" off that area stays all zeros, so no trace
  // of the password is written.
  if (remember) expected.replace(512, 12, "5a+G56CBIDE=");
  // The two flags and the connection type are 4-byte little-endian fields at 1024, 1028 and 1032;
  // each value fits its low byte, so only that byte is set.
  expected[1024] = autoLogin ? 1 : 0;
  expected[1028] = remember ? 1 : 0;
  expected[1032] = 4;
  QCOMPARE(QByteArray::fromStdString(test::ReadBytes("config/usr.db")), QByteArray::fromStdString(expected));
  // The mask keeps the read, write and execute flags of all four Qt permission classes; only owner
  // read and write may remain, with no group, other or execute bits.
  QCOMPARE(QFile::permissions("config/usr.db") & 0x7777, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                                                            QFile::WriteUser);
  // The process-wide choices follow the check boxes just as the file does.
  QCOMPARE(login::AutoLoginChoice().load(), autoLogin ? 1 : 0);
  QCOMPARE(login::RememberPasswordChoice().load(), remember ? 1 : 0);
}

void LoginServiceTest::automaticLogInWithTheSavedPassword() {
  login::CredentialRecord saved;
  // 5 differs from the 4 used above, so the session value below must come from this record.
  saved.connectionType = 5;
  // Both flags set, so the dialog logs in on opening without a click.
  login::FillRecord(saved, "lena", "pw1", true, true);
  test::WriteBytes("config/usr.db", login::SerializeRecord(saved));
  ui::CLoginDialog d(Services());
  QSignalSpy finished(&d, &QDialog::finished);
  d.show();
  // No click: the saved choice logs in at once, with the decoded password
  // (the service checks its MD5).
  QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
  QCOMPARE(d.result(), int(QDialog::Accepted));
  QCOMPARE(Posts("/windows.php"), 1);
  // The session takes its connection type from the saved record.
  QCOMPARE(session::ConnectionType(), 5);
  // One copy for the session, which the tunnels read too.
  QCOMPARE(session::UserName(), std::string("lena"));
  QCOMPARE(session::Password(), std::string("pw1"));
  QCOMPARE(net::LoginUserName(), std::string("lena"));
}

void LoginServiceTest::secondPressIsIgnored() {
  // The 1500 ms delay keeps the first request pending while the second click and the Return key
  // arrive.
  service_->SetData(Data("1.1.2.1231", "{host}/windows.php", "[misbehave /windows.php]\ndelay_ms=1500\n"));
  ui::CLoginDialog d(Services());
  QSignalSpy finished(&d, &QDialog::finished);
  d.show();
  // Waiting for the check first makes the click start the log-in at once instead of waiting behind
  // the check.
  QTRY_VERIFY(d.UpdateOutcomeHandled());
  Fill(&d, "lena", "pw1");
  auto* button = Control<QPushButton>(&d, 1);
  QTest::mouseClick(button, Qt::LeftButton);
  // "str_loging" shows the first request is under way before the repeated presses.
  QTRY_COMPARE(Status(&d), Tr("str_loging"));
  QTest::mouseClick(button, Qt::LeftButton);
  // Return in the password field is the second way of pressing; it too must not start a request.
  QTest::keyClick(Control<QLineEdit>(&d, 1001), Qt::Key_Return);
  QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
  // Both extra presses were dropped: one POST only.
  QCOMPARE(Posts("/windows.php"), 1);
}

void LoginServiceTest::updateOutcomes_data() {
  QTest::addColumn<QByteArray>("data");
  QTest::addColumn<bool>("versionFile");
  QTest::addColumn<QByteArray>("box");
  // Rows run: newer release, same release, version address answering 404, and no version file in
  // the folder with version_missing set in the published release.
  QTest::newRow("1 hand-off") << QByteArray::fromStdString(Data("1.2.0.1")) << true << QByteArray("msg_need_update");
  QTest::newRow("2 up to date") << QByteArray::fromStdString(Data()) << true << QByteArray();
  QTest::newRow("3 check failed") << QByteArray::fromStdString(Data("1.1.2.1231", "{host}/windows.php",
                                                                   "[misbehave /version.ini]\nstatus=404\n"))
                                  << true << QByteArray("msg_checkupdate_err");
  QTest::newRow("4 no version file") << QByteArray::fromStdString(Data("1.1.2.1231", "{host}/windows.php", "",
                                                                      "version_missing=1\n"))
                                     << false
                                     << QByteArray("msg_noversion");
}

void LoginServiceTest::updateOutcomes() {
  QFETCH(QByteArray, data);
  QFETCH(bool, versionFile);
  QFETCH(QByteArray, box);
  service_->SetData(data.toStdString());
  // Only the fourth row removes the folder's version file.
  if (!versionFile) QFile::remove("config/version.ini");
  test::BoxRecorder boxes;
  ui::CLoginDialog d(Services());
  QSignalSpy finished(&d, &QDialog::finished);
  d.show();
  // The status reads "str_checking" at once, before the check has an answer.
  QCOMPARE(Status(&d), Tr("str_checking"));
  QTRY_VERIFY_WITH_TIMEOUT(d.UpdateOutcomeHandled(), 5000);
  QCOMPARE(boxes.Texts(), box.isEmpty() ? QStringList() : QStringList{Tr(box.constData())});
  // Only the hand-off closes the dialog, as rejected.
  const bool handOff = box == "msg_need_update";
  QCOMPARE(finished.count(), handOff ? 1 : 0);
  if (handOff) {
    QCOMPARE(d.result(), int(QDialog::Rejected));
    QTRY_COMPARE(QString::fromStdString(test::ReadBytes("updater-args.txt")), QString("_KORVEN_ARG__LAUNC_5172\n"));
    QVERIFY(QFile::exists("config/update.ini"));
    return;
  }
  // In the other rows the updater was never started.
  QVERIFY(!QFile::exists("updater-args.txt"));
  // Up to date clears the status; after a failed check the "str_checking" text stays.
  QCOMPARE(Status(&d), box.isEmpty() ? QString() : Tr("str_checking"));
  // The dialog stays, and logs in.
  Fill(&d, "lena", "pw1");
  QTest::mouseClick(Control<QPushButton>(&d, 1), Qt::LeftButton);
  if (versionFile) {
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
    QCOMPARE(d.result(), int(QDialog::Accepted));
  } else {
    // No version file: no log-in address is known.
    QTRY_COMPARE(d.LoginStatus(), login::kLoginRefused);
    QCOMPARE(Status(&d), Tr("str_logfailed") + ":");
    QCOMPARE(Posts("/windows.php"), 0);
  }
  // The log-in added no box to the one the check showed.
  QCOMPARE(boxes.boxes.size(), box.isEmpty() ? 0 : 1);
}

void LoginServiceTest::logInWaitsForTheUpdateCheck() {
  // A slow check that ends failed: its message comes before the log-in's
  // request, and the window answers meanwhile.
  service_->SetData(Data("1.1.2.1231", "{host}/windows.php", "[misbehave /version.ini]\ndelay_ms=1500\nstatus=404\n"));
  // Stays -1 unless the check's error box appears.
  int postsAtBox = -1;
  ui::SetMessageBoxHook([&](const ui::MessageBoxRequest& r) {
    // Counts log-in POSTs at the moment the error box is shown; zero means the log-in was still
    // held back.
    if (r.text == Tr("msg_checkupdate_err")) postsAtBox = Posts("/windows.php");
    return QMessageBox::Ok;
  });
  ui::CLoginDialog d(Services());
  QSignalSpy finished(&d, &QDialog::finished);
  d.show();
  Fill(&d, "lena", "pw1");
  QTest::mouseClick(Control<QPushButton>(&d, 1), Qt::LeftButton);
  // 300 ms is well inside the 1500 ms delay, so the check must still be pending.
  QTest::qWait(300);
  QVERIFY(!d.UpdateOutcomeHandled());
  Control<QLineEdit>(&d, 1000)->setFocus();  // the window still takes input
  QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
  // The hook captures `postsAtBox` by reference; clearing it before returning keeps it from
  // reaching a dead local in later tests.
  ui::SetMessageBoxHook({});
  QCOMPARE(d.result(), int(QDialog::Accepted));
  // The log-in went out only after the failed check's message, and only once.
  QCOMPARE(postsAtBox, 0);
  QCOMPARE(Posts("/windows.php"), 1);
}

void LoginServiceTest::newAddressesFailThenCurrentOnesAreKept() {
  // The newest version file names a dead log-in address; the check copies it
  // into the current file. The current addresses still work and are written
  // back after the log-in.
  service_->SetData(Data("1.1.2.1231", "127.0.0.1:1/windows.php"));
  ui::CLoginDialog d(Services());
  QSignalSpy finished(&d, &QDialog::finished);
  d.show();
  QTRY_VERIFY(d.UpdateOutcomeHandled());
  // After the check the current file holds the dead address, scrambled as the program stores it.
  QCOMPARE(QString::fromStdString(ini::ReadString("config/version.ini", "URL", "loginURL", "")),
           QString::fromStdString(service::ScrambleAddress("127.0.0.1:1/windows.php")));
  Fill(&d, "lena", "pw1");
  QTest::mouseClick(Control<QPushButton>(&d, 1), Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
  QCOMPARE(d.result(), int(QDialog::Accepted));
  // After the accepted log-in the working service address is back in the file.
  QCOMPARE(QString::fromStdString(ini::ReadString("config/version.ini", "URL", "loginURL", "")),
           QString::fromStdString(service::ScrambleAddress(service_->Url("/windows.php"))));
}

void LoginServiceTest::acceptedLogInOpensTheMainWindow() {
  test::BoxRecorder boxes;
  ui::CTesvorClientApp app;
  app.SetLoginServices(Services());
  QString mainCaption;
  // Runs while InitInstance blocks: first logs in from the dialog, then, when the main window
  // shows, records its caption and closes it.
  Soon(&app, [&] {
    if (app.MainDialog() && app.MainDialog()->isVisible()) {
      mainCaption = app.MainDialog()->windowTitle();
      app.MainDialog()->reject();
      return true;
    }
    // Pressing only when idle keeps the step from pressing again while a log-in is running.
    if (app.LoginDialog() && app.LoginDialog()->isVisible() && app.LoginDialog()->LoginStatus() == login::kLoginIdle) {
      Fill(app.LoginDialog(), "lena", "pw1");
      Control<QPushButton>(app.LoginDialog(), 1)->click();
    }
    return false;
  });
  // Returns false once the main window is closed, ending the run.
  QVERIFY(!app.InitInstance());
  // The caption is the translated dialog title, a space and the version from the version file.
  QCOMPARE(mainCaption, QString::fromStdString(lang::LookupIds("IDD_TESVORCLIENT_DIALOG")) + " 1.1.2.1231");
  QCOMPARE(boxes.Texts(), QStringList());
  QCOMPARE(Posts("/windows.php"), 1);
}

void LoginServiceTest::handOffEndsTheProgram() {
  // A slow check that finds a new release; the user logs in meanwhile.
  service_->SetData(Data("1.2.0.1", "{host}/windows.php", "[misbehave /version.ini]\ndelay_ms=1000\n"));
  test::BoxRecorder boxes;
  ui::CTesvorClientApp app;
  app.SetLoginServices(Services());
  bool sawMain = false;
  bool pressed = false;
  // Presses once, as soon as the dialog shows, while the 1000 ms check is still running.
  Soon(&app, [&] {
    sawMain |= app.MainDialog() != nullptr;
    if (!pressed && app.LoginDialog() && app.LoginDialog()->isVisible()) {
      Fill(app.LoginDialog(), "lena", "pw1");
      Control<QPushButton>(app.LoginDialog(), 1)->click();
      pressed = true;
    }
    return false;
  });
  // The run ends without the main window ever existing.
  QVERIFY(!app.InitInstance());
  QVERIFY(pressed);
  QVERIFY(!sawMain);
  QCOMPARE(boxes.Texts(), QStringList{Tr("msg_need_update")});
  QTRY_COMPARE(QString::fromStdString(test::ReadBytes("updater-args.txt")), QString("_KORVEN_ARG__LAUNC_5172\n"));
  // The pending log-in never reached the service: the hand-off came first.
  QCOMPARE(Posts("/windows.php"), 0);
}

void LoginServiceTest::updaterThatCannotStartLeavesTheProgramGoingOn() {
  service_->SetData(Data("1.2.0.1"));
  // Without the updater the hand-off cannot start, which brings up the second box.
  QFile::remove("mvupdate");
  test::BoxRecorder boxes;
  ui::CLoginDialog d(Services());
  QSignalSpy finished(&d, &QDialog::finished);
  d.show();
  QTRY_VERIFY_WITH_TIMEOUT(d.UpdateOutcomeHandled(), 10000);
  // Both boxes, in this order: the announcement, then the start failure.
  QCOMPARE(boxes.Texts(), (QStringList{Tr("msg_need_update"), Tr("msg_update_start_err")}));
  QCOMPARE(finished.count(), 0);
  // The dialog stays open with an empty status and logs in normally.
  QCOMPARE(Status(&d), QString());
  Fill(&d, "lena", "pw1");
  QTest::mouseClick(Control<QPushButton>(&d, 1), Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
  QCOMPARE(d.result(), int(QDialog::Accepted));
}

void LoginServiceTest::copyOfAnotherUserAnnouncesTheDownloadPage() {
  // The folder belongs to someone else: this process may not rewrite it.
  QVERIFY(::chown(".", 65534, 65534) == 0);
  service_->SetData(Data("1.2.0.1"));
  test::BoxRecorder boxes;
  ui::LoginDialogServices services = Services();
  QStringList opened;
  // Records pages instead of opening them.
  services.openDownloadPage = [&opened](const std::string& page) { opened << QString::fromStdString(page); };
  ui::CLoginDialog d(services);
  QSignalSpy finished(&d, &QDialog::finished);
  d.show();
  QTRY_VERIFY_WITH_TIMEOUT(d.UpdateOutcomeHandled(), 10000);
  QCOMPARE(boxes.Texts(), QStringList{Tr("msg_new_version_download")});
  // The release address given to Services is the page announced.
  QCOMPARE(opened, QStringList{QString::fromStdString(service_->Url("/release"))});
  QCOMPARE(finished.count(), 0);
  QVERIFY(!QFile::exists("updater-args.txt"));
  QVERIFY(!QFile::exists("config/update.ini"));
  // rfind(..., 0) is a prefix test: no request may start with "/release", so nothing was
  // downloaded.
  for (const auto& r : service_->Requests())
    QVERIFY2(test::JsonField(r, "path").rfind("/release", 0) != 0, test::JsonField(r, "path").c_str());
  // Gives the folder back to root for the following tests.
  QVERIFY(::chown(".", 0, 0) == 0);
}

void LoginServiceTest::failedInstallIsToldOnceAndNotHandedOverAgain() {
  // The updater could not install release 1.2.0.1 and left its note.
  service_->SetData(Data("1.2.0.1"));
  // Left by the updater after an installation that did not succeed.
  test::WriteBytes("config/update_failed", "see mvupdate.log\n");
  test::BoxRecorder boxes;
  {
    ui::CLoginDialog d(Services());
    QSignalSpy finished(&d, &QDialog::finished);
    d.show();
    QTRY_VERIFY_WITH_TIMEOUT(d.UpdateOutcomeHandled(), 10000);
    // The failure is told instead of a new hand-off, and the note is removed afterwards, so it is
    // told only once.
    QCOMPARE(boxes.Texts(), QStringList{Tr("msg_update_failed")});
    QCOMPARE(finished.count(), 0);
    QVERIFY(!QFile::exists("updater-args.txt"));
    QVERIFY(!QFile::exists("config/update.ini"));
    QVERIFY(!QFile::exists("config/update_failed"));
    Fill(&d, "lena", "pw1");
    QTest::mouseClick(Control<QPushButton>(&d, 1), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
    QCOMPARE(d.result(), int(QDialog::Accepted));
  }
  // The next start tries again.
  boxes.boxes.clear();
  // With the note gone the same release is handed over as usual.
  ui::CLoginDialog again(Services());
  again.show();
  QTRY_VERIFY_WITH_TIMEOUT(again.UpdateOutcomeHandled(), 10000);
  QCOMPARE(boxes.Texts(), QStringList{Tr("msg_need_update")});
  QTRY_COMPARE(QString::fromStdString(test::ReadBytes("updater-args.txt")), QString("_KORVEN_ARG__LAUNC_5172\n"));
}

void LoginServiceTest::cancelWhileTheCheckStallsEndsTheRunAtOnce() {
  // Both version addresses stall for a minute, longer than the time-out.
  settings::WriteSetting("req_timeout", std::string("60"));
  service_->SetData(Data("1.1.2.1231", "{host}/windows.php", "[misbehave /version.ini]\ndelay_ms=60000\n"));
  // Two version addresses joined by ";", scrambled together as one value.
  test::WriteBytes("config/version.ini", "[URL]\nmainUpdate=" +
                                             service::ScrambleAddress(service_->Url("/version.ini") + ";" +
                                                                      service_->Url("/b/version.ini")) +
                                             "\nloginURL=" + service::ScrambleAddress(service_->Url("/windows.php")) + "\n");
  test::BoxRecorder boxes;
  QElapsedTimer sinceCancel;
  {
    ui::CTesvorClientApp app;
    app.SetLoginServices(Services());
    // Presses button 2 as soon as the check's request is logged, so the check is in flight.
    Soon(&app, [&] {
      if (!app.LoginDialog() || !app.LoginDialog()->isVisible() || service_->Requests().empty()) return false;
      Control<QPushButton>(app.LoginDialog(), 2)->click();
      sinceCancel.start();
      return true;
    });
    // The run ends; the time is read only after the application object is destroyed below.
    QVERIFY(!app.InitInstance());
    QVERIFY(sinceCancel.isValid());
    // The application object goes too: everything the run started has ended.
  }
  // The check would have waited 60 s for each address.
  QVERIFY2(sinceCancel.elapsed() < 5000, qPrintable(QString::number(sinceCancel.elapsed())));
  // The cancelled check left no update record.
  QVERIFY(!QFile::exists("config/update.ini"));
  // A new start takes over at once.
  ui::SingleInstance next;
  // kFirst means the run left no instance claim behind.
  QCOMPARE(next.Acquire(), ui::SingleInstance::Outcome::kFirst);
}

void LoginServiceTest::cancelDuringTheLogInLeavesNothingBehind() {
  // The log-in's answer (an acceptance) comes late; the user cancels first.
  service_->SetData(Data("1.1.2.1231", "{host}/windows.php", "[misbehave /windows.php]\ndelay_ms=1500\n"));
  // Cleared first, so anything seen below comes from this run.
  net::SetLoginAccepted(false);
  net::SetLoginAnswer("");
  test::BoxRecorder boxes;
  std::string versionFile;
  {
    ui::CTesvorClientApp app;
    app.SetLoginServices(Services());
    bool pressed = false;
    Soon(&app, [&] {
      auto* d = app.LoginDialog();
      // Nothing is done until the check is handled, so the file saved below is the one the log-in
      // would rewrite.
      if (!d || !d->isVisible() || !d->UpdateOutcomeHandled()) return false;
      if (!pressed) {
        // Snapshot of the version file before the log-in starts; an accepted log-in writes
        // addresses into it.
        versionFile = test::ReadBytes("config/version.ini");
        Fill(d, "lena", "pw1");
        Control<QPushButton>(d, 1)->click();
        pressed = true;
        return false;
      }
      // Cancels only once the POST is logged, so the request is in flight when button 2 is
      // pressed.
      if (Posts("/windows.php") == 0) return false;
      Control<QPushButton>(d, 2)->click();
      return true;
    });
    QVERIFY(!app.InitInstance());
    QVERIFY(pressed);
  }
  // Well after the answer would have arrived: the run is over, and nothing
  // of the abandoned log-in was written.
  QTest::qWait(2500);
  QVERIFY(!net::LoginAccepted());
  QCOMPARE(net::LoginAnswer(), std::string());
  // The version file is byte for byte the one seen before pressing.
  QCOMPARE(test::ReadBytes("config/version.ini"), versionFile);
}

// The .moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(LoginServiceTest)
#include "login_service_test.moc"
