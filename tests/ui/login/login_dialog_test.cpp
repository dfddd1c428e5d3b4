// The log-in dialog's own behaviour, before any request: fields, check
// boxes, keys, the saved log-in, the site address, refused empty fields,
// and when the update check and the automatic log-in start.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/settings.h"
#include "backend.h"
#include "login/credentials.h"
#include "test_support.h"
#include "ui/dialog_texts.h"
#include "ui/hyperlink.h"
#include "ui/login_dialog.h"
#include "ui_test_support.h"

using namespace mv;
using mv::test::Tr;

namespace {

// Stands in for the log-in: none of these tests may reach it.
struct NoLogin {
  // Counts calls to the log-in service. Every test here expects it to stay 0 unless it replaces
  // the service.
  std::atomic<int> calls{0};
  // Filled by the storeLogin service, so empty strings mean nothing was stored.
  std::string storedName, storedPassword;
  // -1 means storeConnectionType was never called. Opening the dialog reports the saved record's
  // type through it.
  int connectionType = -1;
};

// Each lambda holds l by reference, so l must outlive any dialog built with these services. The
// login service always returns 1 and ignores its stop token.
ui::LoginDialogServices Services(NoLogin& l) {
  ui::LoginDialogServices s;
  s.login = [&l](const std::string&, std::stop_token) {
    ++l.calls;
    return 1;
  };
  s.storeLogin = [&l](const std::string& n, const std::string& p) {
    l.storedName = n;
    l.storedPassword = p;
  };
  s.storeConnectionType = [&l](int t) { l.connectionType = t; };
  return s;
}

// Finds a control by its numeric id and casts it. A missing control, or one of another type, ends
// the whole test run through qFatal instead of failing one case.
template <typename T>
T* Control(QWidget* w, int id) {
  auto* c = qobject_cast<T*>(ui::FindControl(w, id));
  if (!c) qFatal("control %d missing", id);
  return c;
}

// Control 1003 is the status label. Right after the dialog opens, it shows the str_checking text.
QString Status(QWidget* w) { return Control<QLabel>(w, 1003)->text(); }

// Builds the config/usr.db bytes with the same login functions the dialog reads them with, so the
// tests never spell out the record format. autoLogin and remember are passed as ints and turned
// into bools.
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
  void checkStartsOnceTheFirstFrameIsOut_data();
  void checkStartsOnceTheFirstFrameIsOut();
  void aWindowClosedWhileItsLogInWaitsForTheCheckGoesAtOnce();
};

void LoginDialogTest::opensWithSavedLogIn_data() {
  QTest::addColumn<QByteArray>("file");
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("password");
  QTest::addColumn<bool>("autoLogin");
  QTest::addColumn<bool>("remember");
  QTest::addColumn<int>("type");
  // A null file means no config/usr.db is written and the type stays -1. In the name only row,
  // remember is off, so the saved password is not shown, though the name and type are.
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
  NoLogin l;
  ui::CLoginDialog d(Services(l));
  d.show();
  QCOMPARE(Control<QLineEdit>(&d, 1000)->text(), name);
  QCOMPARE(Control<QLineEdit>(&d, 1001)->text(), password);
  QCOMPARE(Control<QCheckBox>(&d, 1033)->isChecked(), autoLogin);
  QCOMPARE(Control<QCheckBox>(&d, 1032)->isChecked(), remember);
  QCOMPARE(l.connectionType, type);
  // The name field takes at most 15 characters, and the password field hides what is typed.
  QCOMPARE(Control<QLineEdit>(&d, 1000)->maxLength(), 15);
  QCOMPARE(Control<QLineEdit>(&d, 1001)->echoMode(), QLineEdit::Password);
  // Texts of the language table, the status of the check, the two links on
  // the built-in site.
  QCOMPARE(d.windowTitle(), QString::fromStdString(lang::LookupIds("IDD_DIALOG_LOGIN")));
  QCOMPARE(Control<QPushButton>(&d, 1)->text(), QString::fromStdString(lang::LookupIds("1")));
  QCOMPARE(Status(&d), Tr("str_checking"));
  // Both link addresses are built from SiteAddress, so they follow whichever site the dialog
  // settled on.
  QCOMPARE(Control<ui::CHyperLink>(&d, 1004)->GetURL(), d.SiteAddress() + "/member.php?mod=register");
  QCOMPARE(Control<ui::CHyperLink>(&d, 1005)->GetURL(),
           d.SiteAddress() + "/member.php?mod=logging&action=login&viewlostpw=1");
  QVERIFY(Control<QPushButton>(&d, 1)->isDefault());
}

// The site is read from the site key of the [URL] section of config/version.ini, stored scrambled
// by service::ScrambleAddress. A missing file, an empty value, a missing key or the marked-unknown
// value leave the built-in site in place.
void LoginDialogTest::siteAddressFromVersionFile_data() {
  QTest::addColumn<QByteArray>("file");
  QTest::addColumn<QString>("site");  // empty: the built-in one stays
  QTest::newRow("no version file") << QByteArray() << "";
  QTest::newRow("scrambled site") << QByteArray::fromStdString("[URL]\nsite=" + service::ScrambleAddress("http://site.test") + "\n") << "http://site.test";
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
  // The current site is reset to the built-in one first, so a site set by an earlier row cannot
  // carry over into this one.
  addr::SetCurrentSite(builtIn.toStdString());
  NoLogin l;
  ui::CLoginDialog d(Services(l));
  d.show();
  const QString want = site.isEmpty() ? builtIn : site;
  // The dialog both reports the site and makes it the program-wide current site.
  QCOMPARE(d.SiteAddress(), want);
  QCOMPARE(QString::fromStdString(addr::CurrentSite()), want);
  QCOMPARE(Control<ui::CHyperLink>(&d, 1004)->GetURL(), want + "/member.php?mod=register");
}

void LoginDialogTest::checkBoxesCouple() {
  test::ProgramFolder folder;
  NoLogin l;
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
  // Checking remember and then automatic turns both on again. The second click on automatic then
  // turns off only automatic.
  QTest::mouseClick(remember, Qt::LeftButton);
  QTest::mouseClick(autoLogin, Qt::LeftButton);
  QTest::mouseClick(autoLogin, Qt::LeftButton);  // unchecking automatic keeps the password
  QVERIFY(!autoLogin->isChecked());
  QVERIFY(remember->isChecked());
}

void LoginDialogTest::typingUserNameEmptiesPassword() {
  test::ProgramFolder folder;
  // The saved record has remember on, so the password is filled in. One key typed into the name
  // field, 1000, appends to carol and clears the password field, 1001.
  test::WriteBytes("config/usr.db", SavedRecord("carol", "pw", 0, 1, 1));
  NoLogin l;
  ui::CLoginDialog d(Services(l));
  d.show();
  QCOMPARE(Control<QLineEdit>(&d, 1001)->text(), QString("pw"));
  QTest::keyClick(Control<QLineEdit>(&d, 1000), Qt::Key_X);
  QCOMPARE(Control<QLineEdit>(&d, 1000)->text(), QString("carolx"));
  QCOMPARE(Control<QLineEdit>(&d, 1001)->text(), QString());
}

void LoginDialogTest::escapeDoesNothing() {
  test::ProgramFolder folder;
  NoLogin l;
  ui::CLoginDialog d(Services(l));
  QSignalSpy finished(&d, &QDialog::finished);
  d.show();
  // Escape is sent to the dialog and to both fields. None of these may close the dialog or emit
  // finished.
  QTest::keyClick(&d, Qt::Key_Escape);
  QTest::keyClick(Control<QLineEdit>(&d, 1000), Qt::Key_Escape);
  QTest::keyClick(Control<QLineEdit>(&d, 1001), Qt::Key_Escape);
  QVERIFY(d.isVisible());
  QCOMPARE(finished.count(), 0);
  // Only the cancel button closes it.
  QTest::mouseClick(Control<QPushButton>(&d, 2), Qt::LeftButton);
  QCOMPARE(finished.count(), 1);
  // Button 2, the cancel button, ends the dialog with Rejected.
  QCOMPARE(d.result(), int(QDialog::Rejected));
}

void LoginDialogTest::emptyFieldsAreRefused_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("password");
  QTest::addColumn<QByteArray>("key");
  QTest::newRow("no name") << "" << "pw" << QByteArray("msg_username_null");
  // The empty name is reported before the empty password, so with both empty only
  // msg_username_null is shown.
  QTest::newRow("neither") << "" << "" << QByteArray("msg_username_null");
  QTest::newRow("no password") << "dave" << "" << QByteArray("msg_pwd_null");
}

void LoginDialogTest::emptyFieldsAreRefused() {
  QFETCH(QString, name);
  QFETCH(QString, password);
  QFETCH(QByteArray, key);
  test::ProgramFolder folder;
  test::BoxRecorder boxes;
  NoLogin l;
  ui::CLoginDialog d(Services(l));
  d.show();
  Control<QLineEdit>(&d, 1000)->setText(name);
  Control<QLineEdit>(&d, 1001)->setText(password);
  // Button 1 with an empty field shows exactly one box, with the msg_title caption and only an OK
  // button.
  QTest::mouseClick(Control<QPushButton>(&d, 1), Qt::LeftButton);
  QCOMPARE(boxes.Texts(), QStringList{Tr(key.constData())});
  QCOMPARE(boxes.boxes[0].caption, Tr("msg_title"));
  QCOMPARE(boxes.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  // After 300 ms the log-in service has still not been called, nothing was stored, the status is
  // still kLoginIdle and no config/usr.db was written.
  QTest::qWait(300);
  QCOMPARE(l.calls.load(), 0);
  QCOMPARE(l.storedName, std::string());
  QCOMPARE(d.LoginStatus(), login::kLoginIdle);
  QVERIFY(!QFile::exists("config/usr.db"));
}

namespace {

// An update check that notes whether the dialog had painted when it was
// started; it ends at once, up to date.
class PaintWatch : public QObject {
 public:
  // Set on each paint that reaches the dialog. WatchedCheck::Start reads it to note whether a
  // paint came before the check started.
  std::atomic<bool> painted{false};
  bool swallow = false;  // the dialog never sees a paint

 protected:
  // Only paint events matter here. With swallow set they are eaten, so painted stays false and the
  // dialog never draws.
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::Paint) return false;
    painted = !swallow;
    return swallow;
  }
};

// Start copies the paint flag at that moment and counts the start. State reports up to date once
// started, so the dialog sees the check end right after it begins.
struct WatchedCheck : login::UpdateCheck {
  WatchedCheck(PaintWatch& w, std::atomic<int>& starts, std::atomic<bool>& paintedAtStart)
      : watch(w), starts(starts), paintedAtStart(paintedAtStart) {}
  bool Start() override {
    paintedAtStart = watch.painted.load();
    ++starts;
    return true;
  }
  int State() const override { return starts > 0 ? login::kUpdateUpToDate : login::kUpdateRunning; }
  login::LoginAddresses Addresses() const override { return {"127.0.0.1:9/windows.php", "", "", ""}; }
  // These refer to the test's own locals, which outlive the dialog and so every check it makes.
  PaintWatch& watch;
  std::atomic<int>& starts;
  std::atomic<bool>& paintedAtStart;
};

}  // namespace

void LoginDialogTest::checkStartsOnceTheFirstFrameIsOut_data() {
  QTest::addColumn<bool>("onScreen");
  QTest::addColumn<bool>("autoLogin");
  QTest::newRow("painted") << true << false;
  QTest::newRow("painted, automatic log-in") << true << true;
  // A window that never reaches the screen still checks, a moment later.
  QTest::newRow("never painted") << false << false;
  QTest::newRow("never painted, automatic log-in") << false << true;
}

void LoginDialogTest::checkStartsOnceTheFirstFrameIsOut() {
  QFETCH(bool, onScreen);
  QFETCH(bool, autoLogin);
  test::ProgramFolder folder;
  if (autoLogin) test::WriteBytes("config/usr.db", SavedRecord("erin", "pw", 1, 1, 4));
  PaintWatch watch;
  std::atomic<int> starts{0};
  std::atomic<bool> paintedAtStart{false};
  std::atomic<int> startsAtLogIn{-1};
  NoLogin l;
  ui::LoginDialogServices services = Services(l);
  services.makeUpdateCheck = [&] { return std::make_unique<WatchedCheck>(watch, starts, paintedAtStart); };
  services.login = [&](const std::string&, std::stop_token) {
    startsAtLogIn = starts.load();
    return 1;
  };
  ui::CLoginDialog d(services);
  // The filter is installed before show, so every paint of the shown dialog is either seen or
  // swallowed.
  watch.swallow = !onScreen;
  d.installEventFilter(&watch);
  d.show();
  // Opening the window has not started anything yet.
  QCOMPARE(starts.load(), 0);
  QCOMPARE(Status(&d), Tr("str_checking"));
  // The start comes within 5 seconds. paintedAtStart shows whether it followed a paint, or came
  // without one when the paints were swallowed.
  QTRY_COMPARE_WITH_TIMEOUT(starts.load(), 1, 5000);
  QCOMPARE(paintedAtStart.load(), onScreen);
  if (autoLogin) {
    // The automatic log-in comes after the check's start and waits for it.
    QTRY_COMPARE_WITH_TIMEOUT(startsAtLogIn.load(), 1, 5000);
    QTRY_VERIFY(d.UpdateOutcomeHandled());
  } else {
    QTRY_VERIFY_WITH_TIMEOUT(d.UpdateOutcomeHandled(), 5000);
    // Without a saved automatic log-in, waiting 300 ms after the outcome is handled shows that no
    // log-in ever starts.
    QTest::qWait(300);
    QCOMPARE(startsAtLogIn.load(), -1);
  }
  // Whatever the path, the check was started exactly once.
  QCOMPARE(starts.load(), 1);
}

namespace {

// A check that ends only when the test says so; its end wakes a waiter.
struct HeldCheck : login::UpdateCheck {
  // State and WaitEnded both read ended under the mutex. The test sets ended under the same mutex
  // before notifying cv, so a waiter cannot miss the end.
  bool Start() override { return true; }
  int State() const override {
    std::lock_guard lock(mutex);
    return ended ? login::kUpdateUpToDate : login::kUpdateRunning;
  }
  bool WaitEnded(std::chrono::milliseconds timeout) const override {
    std::unique_lock lock(mutex);
    // waits counts calls to WaitEnded. This lets the test see that the log-in thread is blocked
    // inside it before the window is closed.
    ++waits;
    // The predicate makes this return true once ended is set, or false if the timeout passes
    // first.
    return cv.wait_for(lock, timeout, [this] { return ended; });
  }
  login::LoginAddresses Addresses() const override { return {"127.0.0.1:9/windows.php", "", "", ""}; }
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  mutable int waits = 0;
  bool ended = false;
};

}  // namespace

// The automatic log-in waits for the check on a thread of its own: a window
// closed meanwhile takes that thread with it and no log-in runs; a window
// left open logs in once the check ends.
void LoginDialogTest::aWindowClosedWhileItsLogInWaitsForTheCheckGoesAtOnce() {
  test::ProgramFolder folder;
  test::WriteBytes("config/usr.db", SavedRecord("erin", "pw", 1, 1, 4));
  // Points at the check the dialog owns. makeUpdateCheck sets it, and it has been set by the time
  // show returns.
  HeldCheck* check = nullptr;
  std::atomic<int> logIns{0};
  NoLogin l;
  ui::LoginDialogServices services = Services(l);
  services.makeUpdateCheck = [&] {
    auto made = std::make_unique<HeldCheck>();
    check = made.get();
    return made;
  };
  services.login = [&](const std::string&, std::stop_token) {
    ++logIns;
    return 1;
  };
  auto d = std::make_unique<ui::CLoginDialog>(services);
  d->show();
  QVERIFY(check);
  // Waits until the log-in thread has entered WaitEnded, so the window is destroyed while that
  // thread is blocked there.
  QTRY_VERIFY_WITH_TIMEOUT(([&] {
                             std::lock_guard lock(check->mutex);
                             return check->waits > 0;
                           }()),
                           5000);
  // Destroying the dialog must end the waiting thread without any log-in, even though the check
  // never ended.
  d.reset();
  QCOMPARE(logIns.load(), 0);

  // Left open, the check's end starts the log-in.
  d = std::make_unique<ui::CLoginDialog>(services);
  // The new dialog makes a new HeldCheck, so check now points at that one, not at the one
  // destroyed with the first dialog.
  d->show();
  QTRY_VERIFY_WITH_TIMEOUT(([&] {
                             std::lock_guard lock(check->mutex);
                             return check->waits > 0;
                           }()),
                           5000);
  {
    // ended is set under the lock before notify_all, so the predicate in WaitEnded sees it whether
    // the thread is already waiting or about to wait.
    std::lock_guard lock(check->mutex);
    check->ended = true;
  }
  check->cv.notify_all();
  // The check's end is the only thing that lets the log-in run. It runs once, within 5 seconds.
  QTRY_COMPARE_WITH_TIMEOUT(logIns.load(), 1, 5000);
}

// QTEST_MAIN creates the application object and runs every private slot above as a test.
QTEST_MAIN(LoginDialogTest)
#include "login_dialog_test.moc"
