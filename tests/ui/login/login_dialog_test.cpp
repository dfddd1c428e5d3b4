// The log-in dialog's own behaviour: fields, check boxes, keys, the saved
// log-in, the update check's outcomes and the log-in's status lines.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <mutex>
#include <condition_variable>

#include "app/settings.h"
#include "login/base64.h"
#include "login/credentials.h"
#include "test_support.h"
#include "ui/dialog_texts.h"
#include "ui/hyperlink.h"
#include "ui/login_dialog.h"
#include "ui_test_support.h"

using namespace mv;
using mv::test::Tr;

namespace {

// An update check whose outcome the test sets.
class ScriptedCheck : public login::UpdateCheck {
 public:
  struct Script {
    std::atomic<int> state{login::kUpdateRunning};
    bool startOk = true;
    login::LoginAddresses addresses;
    std::atomic<int> destroyed{0};
  };
  explicit ScriptedCheck(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  ~ScriptedCheck() override { ++s_->destroyed; }
  bool Start() override { return s_->startOk; }
  int State() const override { return s_->state.load(); }
  login::LoginAddresses Addresses() const override { return s_->addresses; }

 private:
  std::shared_ptr<Script> s_;
};

// A log-in that records its calls and answers from a script; it can be held
// back until the test releases it.
struct ScriptedLogin {
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  std::vector<std::string> calls;
  std::vector<int> results{0};
  std::string message;
  std::string storedName, storedPassword;
  int connectionType = -1;
  int updaterStarts = 0;

  int Call(const std::string& list) {
    std::unique_lock lock(m);
    calls.push_back(list);
    cv.wait(lock, [this] { return !held; });
    const std::size_t i = calls.size() - 1;
    return i < results.size() ? results[i] : results.back();
  }
  void Release() {
    {
      std::lock_guard lock(m);
      held = false;
    }
    cv.notify_all();
  }
  std::size_t CallCount() {
    std::lock_guard lock(m);
    return calls.size();
  }
};

ui::LoginDialogServices Services(ScriptedLogin& l, std::shared_ptr<ScriptedCheck::Script> script = {}) {
  ui::LoginDialogServices s;
  if (script) s.makeUpdateCheck = [script] { return std::make_unique<ScriptedCheck>(script); };
  s.login = [&l](const std::string& list) { return l.Call(list); };
  s.loginMessage = [&l] { return l.message; };
  s.storeLogin = [&l](const std::string& n, const std::string& p) {
    l.storedName = n;
    l.storedPassword = p;
  };
  s.storeConnectionType = [&l](int t) { l.connectionType = t; };
  s.startUpdater = [&l] {
    ++l.updaterStarts;
    return true;
  };
  return s;
}

std::shared_ptr<ScriptedCheck::Script> EndedCheck(int state = login::kUpdateUpToDate) {
  auto s = std::make_shared<ScriptedCheck::Script>();
  s->state = state;
  s->addresses = {"http://127.0.0.1:9/windows.php", "STORED", "", ""};
  return s;
}

template <typename T>
T* Control(QWidget* w, int id) {
  auto* c = qobject_cast<T*>(ui::FindControl(w, id));
  if (!c) qFatal("control %d missing", id);
  return c;
}

QString Status(QWidget* w) { return Control<QLabel>(w, 1003)->text(); }

// Stores an address the way version files hold it (the inverse of the
// program's descrambling).
std::string Scramble(const std::string& plain) {
  std::string out;
  std::uint32_t key = 8317;
  for (const char p : plain) {
    const auto c = static_cast<std::uint8_t>(static_cast<std::uint8_t>(p) ^ ((key >> 8) & 0xFF));
    out += static_cast<char>(61 + c / 31);
    out += static_cast<char>(61 + c % 31);
    key = (key + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(c)))) * 62113 + 18457;
  }
  return out;
}

std::string SavedRecord(const char* name, const char* password, int autoLogin, int remember, int type) {
  login::CredentialRecord r;
  r.connectionType = type;
  login::FillRecord(r, name, password, autoLogin != 0, remember != 0);
  return login::SerializeRecord(r);
}

}  // namespace

class LoginDialogTest : public QObject {
  Q_OBJECT

 private slots:
  void opensWithSavedLogIn_data();
  void opensWithSavedLogIn();
  void siteAddressFromVersionFile_data();
  void siteAddressFromVersionFile();
  void checkBoxesCouple();
  void typingUserNameEmptiesPassword();
  void escapeDoesNothing();
  void emptyFieldsAreRefused_data();
  void emptyFieldsAreRefused();
  void savedRecordAfterLogIn_data();
  void savedRecordAfterLogIn();
  void statusLinesOfTheOutcome_data();
  void statusLinesOfTheOutcome();
  void secondPressIsIgnored();
  void automaticLogInStartsAtOnce();
  void updateOutcomes_data();
  void updateOutcomes();
  void logInWaitsForTheUpdateCheck();
  void handOffWhileWaitingDropsTheLogIn();
};

void LoginDialogTest::opensWithSavedLogIn_data() {
  QTest::addColumn<QByteArray>("file");
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("password");
  QTest::addColumn<bool>("autoLogin");
  QTest::addColumn<bool>("remember");
  QTest::addColumn<int>("type");
  QTest::newRow("no file") << QByteArray() << "" << "" << false << false << -1;
  QTest::newRow("name only") << QByteArray::fromStdString(SavedRecord("alice", "pw", 0, 0, 3)) << "alice" << ""
                             << false << false << 3;
  QTest::newRow("remembered") << QByteArray::fromStdString(SavedRecord("bob", "s3cret", 0, 1, 5)) << "bob"
                              << "s3cret" << false << true << 5;
}

void LoginDialogTest::opensWithSavedLogIn() {
  QFETCH(QByteArray, file);
  QFETCH(QString, name);
  QFETCH(QString, password);
  QFETCH(bool, autoLogin);
  QFETCH(bool, remember);
  QFETCH(int, type);
  test::ProgramFolder folder;
  if (!file.isNull()) test::WriteBytes("config/usr.db", file.toStdString());
  ScriptedLogin l;
  ui::CLoginDialog d(Services(l));
  d.show();
  QCOMPARE(Control<QLineEdit>(&d, 1000)->text(), name);
  QCOMPARE(Control<QLineEdit>(&d, 1001)->text(), password);
  QCOMPARE(Control<QCheckBox>(&d, 1033)->isChecked(), autoLogin);
  QCOMPARE(Control<QCheckBox>(&d, 1032)->isChecked(), remember);
  QCOMPARE(l.connectionType, type);
  QCOMPARE(Control<QLineEdit>(&d, 1000)->maxLength(), 15);
  QCOMPARE(Control<QLineEdit>(&d, 1001)->echoMode(), QLineEdit::Password);
  // Texts of the language table, the status of the check, the two links on
  // the built-in site.
  QCOMPARE(d.windowTitle(), QString::fromStdString(lang::LookupIds("IDD_DIALOG_LOGIN")));
  QCOMPARE(Control<QPushButton>(&d, 1)->text(), QString::fromStdString(lang::LookupIds("1")));
  QCOMPARE(Status(&d), Tr("str_checking"));
  QCOMPARE(Control<ui::CHyperLink>(&d, 1004)->GetURL(), d.SiteAddress() + "/member.php?mod=register");
  QCOMPARE(Control<ui::CHyperLink>(&d, 1005)->GetURL(),
           d.SiteAddress() + "/member.php?mod=logging&action=login&viewlostpw=1");
  QVERIFY(Control<QPushButton>(&d, 1)->isDefault());
}

void LoginDialogTest::siteAddressFromVersionFile_data() {
  QTest::addColumn<QByteArray>("file");
  QTest::addColumn<QString>("site");  // empty: the built-in one stays
  QTest::newRow("no version file") << QByteArray() << "";
  QTest::newRow("scrambled site") << QByteArray::fromStdString("[URL]\nsite=" + Scramble("http://site.test") + "\n") << "http://site.test";
  QTest::newRow("marked unknown") << QByteArray("[URL]\nsite=xxsite未知xx\n") << "";
  QTest::newRow("empty") << QByteArray("[URL]\nsite=\n") << "";
  QTest::newRow("no site key") << QByteArray("[URL]\nloginURL=abc\n") << "";
}

void LoginDialogTest::siteAddressFromVersionFile() {
  QFETCH(QByteArray, file);
  QFETCH(QString, site);
  test::ProgramFolder folder;
  if (!file.isNull()) test::WriteBytes("config/version.ini", file.toStdString());
  const QString builtIn = QString::fromUtf8(addr::BuiltInAddresses().site);
  addr::SetCurrentSite(builtIn.toStdString());
  ScriptedLogin l;
  ui::CLoginDialog d(Services(l));
  d.show();
  const QString want = site.isEmpty() ? builtIn : site;
  QCOMPARE(d.SiteAddress(), want);
  QCOMPARE(QString::fromStdString(addr::CurrentSite()), want);
  QCOMPARE(Control<ui::CHyperLink>(&d, 1004)->GetURL(), want + "/member.php?mod=register");
}

void LoginDialogTest::checkBoxesCouple() {
  test::ProgramFolder folder;
  ScriptedLogin l;
  ui::CLoginDialog d(Services(l));
  d.show();
  auto* autoLogin = Control<QCheckBox>(&d, 1033);
  auto* remember = Control<QCheckBox>(&d, 1032);

  QTest::mouseClick(autoLogin, Qt::LeftButton);  // automatic needs the password
  QVERIFY(autoLogin->isChecked());
  QVERIFY(remember->isChecked());
  QTest::mouseClick(remember, Qt::LeftButton);  // forgetting it ends automatic log-in
  QVERIFY(!remember->isChecked());
  QVERIFY(!autoLogin->isChecked());
  QTest::mouseClick(remember, Qt::LeftButton);
  QTest::mouseClick(autoLogin, Qt::LeftButton);
  QTest::mouseClick(autoLogin, Qt::LeftButton);  // unchecking automatic keeps the password
  QVERIFY(!autoLogin->isChecked());
  QVERIFY(remember->isChecked());
}

void LoginDialogTest::typingUserNameEmptiesPassword() {
  test::ProgramFolder folder;
  test::WriteBytes("config/usr.db", SavedRecord("carol", "pw", 0, 1, 1));
  ScriptedLogin l;
  ui::CLoginDialog d(Services(l));
  d.show();
  QCOMPARE(Control<QLineEdit>(&d, 1001)->text(), QString("pw"));
  QTest::keyClick(Control<QLineEdit>(&d, 1000), Qt::Key_X);
  QCOMPARE(Control<QLineEdit>(&d, 1000)->text(), QString("carolx"));
  QCOMPARE(Control<QLineEdit>(&d, 1001)->text(), QString());
}

void LoginDialogTest::escapeDoesNothing() {
  test::ProgramFolder folder;
  ScriptedLogin l;
  ui::CLoginDialog d(Services(l));
  QSignalSpy finished(&d, &QDialog::finished);
  d.show();
  QTest::keyClick(&d, Qt::Key_Escape);
  QTest::keyClick(Control<QLineEdit>(&d, 1000), Qt::Key_Escape);
  QTest::keyClick(Control<QLineEdit>(&d, 1001), Qt::Key_Escape);
  QVERIFY(d.isVisible());
  QCOMPARE(finished.count(), 0);
  // Only the cancel button closes it.
  QTest::mouseClick(Control<QPushButton>(&d, 2), Qt::LeftButton);
  QCOMPARE(finished.count(), 1);
  QCOMPARE(d.result(), int(QDialog::Rejected));
}

void LoginDialogTest::emptyFieldsAreRefused_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("password");
  QTest::addColumn<QByteArray>("key");
  QTest::newRow("no name") << "" << "pw" << QByteArray("msg_username_null");
  QTest::newRow("neither") << "" << "" << QByteArray("msg_username_null");
  QTest::newRow("no password") << "dave" << "" << QByteArray("msg_pwd_null");
}

void LoginDialogTest::emptyFieldsAreRefused() {
  QFETCH(QString, name);
  QFETCH(QString, password);
  QFETCH(QByteArray, key);
  test::ProgramFolder folder;
  test::BoxRecorder boxes;
  ScriptedLogin l;
  ui::CLoginDialog d(Services(l, EndedCheck()));
  d.show();
  Control<QLineEdit>(&d, 1000)->setText(name);
  Control<QLineEdit>(&d, 1001)->setText(password);
  QTest::mouseClick(Control<QPushButton>(&d, 1), Qt::LeftButton);
  QCOMPARE(boxes.Texts(), QStringList{Tr(key.constData())});
  QCOMPARE(boxes.boxes[0].caption, Tr("msg_title"));
  QCOMPARE(boxes.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  QTest::qWait(300);
  QCOMPARE(l.CallCount(), 0u);
  QCOMPARE(d.LoginStatus(), login::kLoginIdle);
  QVERIFY(!QFile::exists("config/usr.db"));
}

void LoginDialogTest::savedRecordAfterLogIn_data() {
  QTest::addColumn<bool>("remember");
  QTest::addColumn<bool>("autoLogin");
  QTest::newRow("remembered") << true << false;
  QTest::newRow("automatic") << true << true;
  QTest::newRow("forgotten") << false << false;
}

void LoginDialogTest::savedRecordAfterLogIn() {
  QFETCH(bool, remember);
  QFETCH(bool, autoLogin);
  test::ProgramFolder folder;
  // The connection type read at opening is written back unchanged.
  test::WriteBytes("config/usr.db", SavedRecord("old", "", 0, 0, 4));
  ScriptedLogin l;
  l.results = {1};
  ui::CLoginDialog d(Services(l, EndedCheck()));
  d.show();
  Control<QLineEdit>(&d, 1000)->setText("erin");
  Control<QLineEdit>(&d, 1001)->setText("p4ss word");
  Control<QCheckBox>(&d, 1032)->setChecked(remember);
  Control<QCheckBox>(&d, 1033)->setChecked(autoLogin);
  QTest::mouseClick(Control<QPushButton>(&d, 1), Qt::LeftButton);
  QTRY_COMPARE(d.LoginStatus(), login::kLoginRefused);

  std::string expected(1036, '\0');
  expected.replace(0, 4, "erin");
  if (remember) expected.replace(512, 12, login::Base64().Encode("p4ss word"));
  expected[1024] = autoLogin ? 1 : 0;
  expected[1028] = remember ? 1 : 0;
  expected[1032] = 4;
  QCOMPARE(QByteArray::fromStdString(test::ReadBytes("config/usr.db")), QByteArray::fromStdString(expected));
  QCOMPARE(QFile::permissions("config/usr.db") & 0x7777,
           QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
  QCOMPARE(login::AutoLoginChoice().load(), autoLogin ? 1 : 0);
  QCOMPARE(login::RememberPasswordChoice().load(), remember ? 1 : 0);
  QCOMPARE(l.storedName, std::string("erin"));
  QCOMPARE(l.storedPassword, std::string("p4ss word"));
}

void LoginDialogTest::statusLinesOfTheOutcome_data() {
  QTest::addColumn<int>("result");
  QTest::addColumn<QString>("status");
  QTest::addColumn<bool>("accepted");
  // Filled in the test, once the table is loaded.
  QTest::newRow("accepted") << 0 << "" << true;
  QTest::newRow("refused") << 1 << "refused" << false;
  QTest::newRow("name not resolved") << 12007 << "str_login_domerr" << false;
  QTest::newRow("time-out") << 12002 << "str_login_timeout" << false;
  QTest::newRow("cannot connect") << 12029 << "str_login_neterr" << false;
  QTest::newRow("bad answer") << -1 << "str_login_neterr" << false;
}

void LoginDialogTest::statusLinesOfTheOutcome() {
  QFETCH(int, result);
  QFETCH(QString, status);
  QFETCH(bool, accepted);
  test::ProgramFolder folder;
  ScriptedLogin l;
  l.results = {result};
  l.message = "account expired";
  ui::CLoginDialog d(Services(l, EndedCheck()));
  QSignalSpy finished(&d, &QDialog::finished);
  d.show();
  Control<QLineEdit>(&d, 1000)->setText("frank");
  Control<QLineEdit>(&d, 1001)->setText("pw");
  QTest::keyClick(Control<QLineEdit>(&d, 1001), Qt::Key_Return);  // Enter presses the log-in button
  if (accepted) {
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(d.result(), int(QDialog::Accepted));
    return;
  }
  QTRY_VERIFY(d.LoginStatus() > login::kLoginAccepted);
  const QString want = status == "refused" ? Tr("str_logfailed") + ":account expired" : Tr(status.toUtf8().constData());
  QCOMPARE(Status(&d), want);
  QVERIFY(d.isVisible());
  QCOMPARE(finished.count(), 0);
  QCOMPARE(l.calls, std::vector<std::string>{"http://127.0.0.1:9/windows.php"});
  // The next try starts again.
  l.results = {0};
  QTest::mouseClick(Control<QPushButton>(&d, 1), Qt::LeftButton);
  QTRY_COMPARE(finished.count(), 1);
}

void LoginDialogTest::secondPressIsIgnored() {
  test::ProgramFolder folder;
  ScriptedLogin l;
  l.held = true;
  ui::CLoginDialog d(Services(l, EndedCheck()));
  QSignalSpy finished(&d, &QDialog::finished);
  d.show();
  Control<QLineEdit>(&d, 1000)->setText("gina");
  Control<QLineEdit>(&d, 1001)->setText("pw");
  auto* button = Control<QPushButton>(&d, 1);
  QTest::mouseClick(button, Qt::LeftButton);
  QTRY_COMPARE(l.CallCount(), 1u);
  QTRY_COMPARE(Status(&d), Tr("str_loging"));
  QTest::mouseClick(button, Qt::LeftButton);
  QTest::keyClick(&d, Qt::Key_Return);
  QTest::qWait(300);
  QCOMPARE(l.CallCount(), 1u);
  l.Release();
  QTRY_COMPARE(finished.count(), 1);
}

void LoginDialogTest::automaticLogInStartsAtOnce() {
  test::ProgramFolder folder;
  test::WriteBytes("config/usr.db", SavedRecord("hank", "tr1cky=pw", 1, 1, 5));
  ScriptedLogin l;
  ui::CLoginDialog d(Services(l, EndedCheck()));
  QSignalSpy finished(&d, &QDialog::finished);
  d.show();
  QTRY_COMPARE(finished.count(), 1);
  QCOMPARE(d.result(), int(QDialog::Accepted));
  QCOMPARE(l.storedName, std::string("hank"));
  QCOMPARE(l.storedPassword, std::string("tr1cky=pw"));
}

void LoginDialogTest::updateOutcomes_data() {
  QTest::addColumn<int>("state");
  QTest::addColumn<QByteArray>("box");
  QTest::addColumn<bool>("stays");
  QTest::newRow("hand-off") << login::kUpdateHandOff << QByteArray("msg_need_update") << false;
  QTest::newRow("up to date") << login::kUpdateUpToDate << QByteArray() << true;
  QTest::newRow("check failed") << login::kUpdateFailed << QByteArray("msg_checkupdate_err") << true;
  QTest::newRow("no version file") << login::kUpdateNoVersionFile << QByteArray("msg_noversion") << true;
}

void LoginDialogTest::updateOutcomes() {
  QFETCH(int, state);
  QFETCH(QByteArray, box);
  QFETCH(bool, stays);
  test::ProgramFolder folder;
  test::BoxRecorder boxes;
  ScriptedLogin l;
  auto script = std::make_shared<ScriptedCheck::Script>();
  {
    ui::CLoginDialog d(Services(l, script));
    QSignalSpy finished(&d, &QDialog::finished);
    d.show();
    QCOMPARE(Status(&d), Tr("str_checking"));
    QTest::qWait(300);
    QVERIFY(!d.UpdateOutcomeHandled());
    script->state = state;
    // Seen on the next 2-second tick.
    QTRY_VERIFY_WITH_TIMEOUT(d.UpdateOutcomeHandled(), 3000);
    QCOMPARE(boxes.Texts(), box.isEmpty() ? QStringList() : QStringList{Tr(box.constData())});
    QCOMPARE(l.updaterStarts, stays ? 0 : 1);
    QCOMPARE(finished.count(), stays ? 0 : 1);
    if (!stays) QCOMPARE(d.result(), int(QDialog::Rejected));
    if (state == login::kUpdateUpToDate) QCOMPARE(Status(&d), QString());
    if (state != login::kUpdateUpToDate) QCOMPARE(Status(&d), Tr("str_checking"));
    if (state == login::kUpdateFailed) {
      // Handled once: later ticks show nothing more.
      QTest::qWait(2300);
      QCOMPARE(boxes.boxes.size(), 1);
    }
    QCOMPARE(script->destroyed.load(), 0);
  }
  QCOMPARE(script->destroyed.load(), 1);
}

void LoginDialogTest::logInWaitsForTheUpdateCheck() {
  test::ProgramFolder folder;
  test::BoxRecorder boxes;
  ScriptedLogin l;
  auto script = std::make_shared<ScriptedCheck::Script>();
  script->addresses = {"cur", "CUR", "new", "NEW"};
  l.results = {1, 0};
  ui::CLoginDialog d(Services(l, script));
  QSignalSpy finished(&d, &QDialog::finished);
  d.show();
  Control<QLineEdit>(&d, 1000)->setText("ivan");
  Control<QLineEdit>(&d, 1001)->setText("pw");
  QTest::mouseClick(Control<QPushButton>(&d, 1), Qt::LeftButton);
  QTest::qWait(500);
  QCOMPARE(l.CallCount(), 0u);
  QCOMPARE(d.LoginStatus(), login::kLoginRunning);
  QVERIFY(d.isEnabled());
  // The check ends failed: its message comes first, then the log-in goes on
  // over the new addresses and then the current ones.
  script->state = login::kUpdateFailed;
  QTRY_COMPARE(finished.count(), 1);
  QCOMPARE(boxes.Texts(), QStringList{Tr("msg_checkupdate_err")});
  QCOMPARE(l.calls, (std::vector<std::string>{"new", "cur"}));
}

void LoginDialogTest::handOffWhileWaitingDropsTheLogIn() {
  test::ProgramFolder folder;
  test::BoxRecorder boxes;
  ScriptedLogin l;
  auto script = std::make_shared<ScriptedCheck::Script>();
  script->addresses = {"cur", "CUR", "", ""};
  ui::CLoginDialog d(Services(l, script));
  QSignalSpy finished(&d, &QDialog::finished);
  d.show();
  Control<QLineEdit>(&d, 1000)->setText("judy");
  Control<QLineEdit>(&d, 1001)->setText("pw");
  QTest::mouseClick(Control<QPushButton>(&d, 1), Qt::LeftButton);
  script->state = login::kUpdateHandOff;
  QTRY_COMPARE(finished.count(), 1);
  QCOMPARE(d.result(), int(QDialog::Rejected));
  QCOMPARE(boxes.Texts(), QStringList{Tr("msg_need_update")});
  QCOMPARE(l.updaterStarts, 1);
  QTest::qWait(300);
  QCOMPARE(l.CallCount(), 0u);
}

QTEST_MAIN(LoginDialogTest)
#include "login_dialog_test.moc"
