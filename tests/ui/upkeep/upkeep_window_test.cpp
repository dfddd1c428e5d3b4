// One logged-in main window against a real marevo-service, walked through a
// session: account fields, the three panes, the message-flag poll and its
// pop-up notes, the user-info refresh, forcing off-line, the language change
// and leaving. The periods are shortened through the upkeep's test seam.
// The steps run in order and share the window (each web view is costly).
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <atomic>
#include <memory>

#include "app/session.h"
#include "app/language.h"
#include "app/paths.h"
#include "app/settings.h"
#include "backend.h"
#include "net/account.h"
#include "net/md5.h"
#include "platform/icmp.h"
#include "tunnel/tunnel_state.h"
#include "ui/dialog_texts.h"
#include "ui/html_view.h"
#include "ui/hyperlink.h"
#include "ui/main_dialog.h"
#include "ui/popup_window.h"
#include "ui/window_upkeep.h"
#include "ui_test_support.h"
#include "unit/net/service_fixture.h"

using namespace mv;
using namespace std::chrono_literals;
using mv::ui::FindControl;

namespace {

// The service's data: one account, one server, an English rendering of the plan name, and the
// pages the panes and notes load. Tests later swap the message_flag line through WithMessageFlag.
const std::string kData = R"(
[account demo]
password=secret
srvname=VIP包月
comblimit=100 GB
expiration=2030-12-31
LastLoginTime=2024-05-01 08:30:00
srvtype=free
notifyinterval=1
message_flag=true,notify,notice.php|false,
kill_code=3

[server hk1]
region=香港
name=香港 01
address=10.0.0.1

[translate eng]
VIP包月=VIP monthly

[pages]
/top.php=<html><body style="background:#1d5fa8">top pane</body></html>
/right.php=<html><body>right pane</body></html>
/left.php=<html><body>left pane</body></html>
/notice.php=<html><body>first notice</body></html>
/message.php=<html><body>second note</body></html>
)";

QString Label(QWidget* w, int id) { return ui::ControlText(FindControl(w, id)); }

// The data file with another message-flag answer for the account.
std::string WithMessageFlag(const std::string& answer) {
  const std::string line = "message_flag=true,notify,notice.php|false,";
  std::string data = kData;
  // Only the first occurrence is replaced; the line must be present in kData, since find returning
  // npos would make replace throw.
  data.replace(data.find(line), line.size(), "message_flag=" + answer);
  return data;
}

}  // namespace

// Qt Test runs the slots in declaration order, and later slots rely on the window state, the note
// pointer and the service data left by earlier ones.
class UpkeepWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void accountFieldsAndPanes();
  void siteLinksOpenTheSitePages();
  void messageFlagAtOpeningAndPerInterval();
  void noticeOpensThePopUpAtTheCorner();
  void aSecondNoteReplacesTheFirst();
  void theNoteClosesAfterItsTime();
  void userInfoRefreshHoldsTheLatencyButton();
  void forceOffline();
  void languageChangeRefreshesTheAccount();
  void leavingStopsTheUpkeep();

 private:
  // Requests the service logged for `path`, as their bodies.
  QStringList Bodies(const std::string& path) const {
    QStringList out;
    // Each logged request is one line whose "path" and "body" fields are read through JsonField;
    // only the bodies for matching paths are kept, in logged order.
    for (const auto& line : service_->Requests())
      if (test::JsonField(line, "path") == path) out << QString::fromStdString(test::JsonField(line, "body"));
    return out;
  }
  std::string Base() const { return service_->Url(""); }

  std::unique_ptr<test::ProgramFolder> folder_;
  std::unique_ptr<test::ServiceProcess> service_;
  std::unique_ptr<test::BoxRecorder> boxes_;
  std::unique_ptr<QTemporaryDir> desktop_;
  // The one main window shared by all slots; reset first in cleanupTestCase so its upkeep stops
  // before the workers are awaited.
  std::unique_ptr<ui::CTesvorClientDlg> window_;
  ui::WindowUpkeep* upkeep_ = nullptr;
  // Set by noticeOpensThePopUpAtTheCorner and read by the next slot to prove the first note was
  // deleted.
  QPointer<CPopWnd> firstNote_;
  int latencyChecks_ = 0;
  // Returned by the latencyRunCompleted hook; languageChangeRefreshesTheAccount flips it to choose
  // whether a refresh starts a latency run.
  bool lastRunCompleted_ = true;
  // Shared with the prober factory so every prober the window builds counts into the same counter,
  // however long the prober lives.
  std::shared_ptr<std::atomic<int>> latencyRuns_ = std::make_shared<std::atomic<int>>(0);
};

void UpkeepWindowTest::initTestCase() {
  test::EnterPrivateNetwork();
  folder_ = std::make_unique<test::ProgramFolder>("chs");
  service_ = std::make_unique<test::ServiceProcess>(kData);
  boxes_ = std::make_unique<test::BoxRecorder>();
  // The site and pane addresses of the version file point at the service.
  service::Release release;
  // "{host}" in the release addresses is filled with the service URL when the version file text is
  // made, so the site links and panes point at the test service.
  release.url = {{"site", "{host}"}, {"adURL", "{host}"}};
  QFile version(QString::fromUtf8(paths::kVersionIni));
  QVERIFY(version.open(QIODevice::WriteOnly));
  version.write(QByteArray::fromStdString(service::VersionFileText(release, service_->Url(""))));
  version.close();
  // A stand-in browser records what the links open.
  desktop_ = std::make_unique<QTemporaryDir>();
  QFile opener(desktop_->filePath("xdg-open"));
  QVERIFY(opener.open(QIODevice::WriteOnly));
  // The script appends each argument on its own line to "opened"; putting its folder first on PATH
  // makes it the xdg-open that gets run.
  opener.write("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + desktop_->filePath("opened").toUtf8() + "'\n");
  opener.close();
  opener.setPermissions(opener.permissions() | QFile::ExeOwner);
  qputenv("PATH", desktop_->path().toUtf8() + ":" + qgetenv("PATH"));

  // The first two periods are the message-flag and user-info intervals checked later (500 and 1500
  // ms).
  upkeep::SetTimingsForTest({500ms, 1500ms, 400ms, 10ms});
  CPopWnd::SetDisplayTimeForTest(2500ms);
  settings::AutoPing() = 0;
  net::SetLoginUserName("demo");
  net::SetLoginPassword("secret");
  mv::session::SetUserName("demo");
  mv::session::SetPassword("secret");
  // Logs in against the service before the window is built, so the window opens with the account
  // answer already fetched.
  QCOMPARE(net::LoginToServers(service_->Url("/windows.php")), 0);

  // Latency runs are counted, not sent.
  ui::MainDialogServices services;
  services.makeProber = [runs = latencyRuns_]() -> std::unique_ptr<platform::IcmpProber> {
    struct Counting final : platform::IcmpProber {
      explicit Counting(std::shared_ptr<std::atomic<int>> r) : runs(std::move(r)) {}
      int Run(std::span<const std::uint32_t>, const platform::EchoOptions&,
              const std::function<void(std::size_t, const platform::EchoChain&)>&) override {
        // Only counts the run and reports 0, so no echo requests go out.
        ++*runs;
        return 0;
      }
      void Cancel() override {}
      std::shared_ptr<std::atomic<int>> runs;
    };
    return std::make_unique<Counting>(runs);
  };
  services.latencyMinimumMs = 0;
  window_ = std::make_unique<ui::CTesvorClientDlg>(services);
  window_->show();
  upkeep_ = window_->findChild<ui::WindowUpkeep*>();
  QVERIFY(upkeep_);
  // Counts how often the upkeep asks whether the last latency run completed and answers with
  // lastRunCompleted_.
  upkeep_->latencyRunCompleted = [this] {
    ++latencyChecks_;
    return lastRunCompleted_;
  };
}

void UpkeepWindowTest::cleanupTestCase() {
  window_.reset();
  // Waits for background upkeep requests before timings are reset, so none outlive the test
  // process state.
  QVERIFY(upkeep::WaitForUpkeepWorkers(10s));
  upkeep::SetTimingsForTest({});
}

void UpkeepWindowTest::accountFieldsAndPanes() {
  QCOMPARE(Label(window_.get(), 1076), QStringLiteral("demo"));
  QCOMPARE(Label(window_.get(), 1008), QStringLiteral("VIP包月"));
  QCOMPARE(Label(window_.get(), 1009), QStringLiteral("100 GB"));
  QCOMPARE(Label(window_.get(), 1010), QStringLiteral("2030-12-31"));
  QCOMPARE(Label(window_.get(), 1011), QStringLiteral("2024-05-01 08:30:00"));
  QCOMPARE(window_->AccountType(), std::string("free"));
  QCOMPARE(upkeep_->notifyInterval, 1);
  QCOMPARE(net::SiteBase(), Base());

  // Index i pairs the page with kPaneIds[i]: pane 0 loads right.php, 1 top.php, 2 left.php.
  const char* pages[3] = {"/right.php", "/top.php", "/left.php"};
  for (int i = 0; i < 3; ++i) {
    CShowHtmlView* pane = upkeep_->panes[i];
    QVERIFY(pane);
    QCOMPARE(ui::ControlId(pane), ui::WindowUpkeep::kPaneIds[i]);
    QCOMPARE(FindControl(window_.get(), ui::WindowUpkeep::kPaneIds[i]), pane);
    QCOMPARE(pane->Url(), QString::fromStdString(Base() + pages[i]));
    QVERIFY(pane->isVisible());
    QVERIFY(!pane->accessibleName().isEmpty());
  }
  if (!CShowHtmlView::RendersPages()) {
    // Built without a web engine: a click opens the pane's page in the browser.
    QTest::mouseClick(upkeep_->panes[0]->childAt(10, 10), Qt::LeftButton, {}, QPoint(10, 10));
    QTRY_VERIFY(QFile::exists(desktop_->filePath("opened")));
    QFile opened(desktop_->filePath("opened"));
    QVERIFY(opened.open(QIODevice::ReadOnly));
    QCOMPARE(opened.readAll(), QByteArray::fromStdString("http://" + Base() + "/right.php\n"));
    QFile::remove(desktop_->filePath("opened"));
    return;
  }
  // Each pane asks for its page once (the loads run side by side, so the
  // order they reach the service in is theirs).
  QTRY_VERIFY_WITH_TIMEOUT(Bodies("/left.php").size() == 1 && Bodies("/top.php").size() == 1 &&
                               Bodies("/right.php").size() == 1,
                           30000);
  QStringList order;
  for (const auto& line : service_->Requests()) {
    const std::string path = test::JsonField(line, "path");
    if (path == "/right.php" || path == "/top.php" || path == "/left.php") order << QString::fromStdString(path);
  }
  order.sort();
  // Sorting drops the arrival order, which the parallel loads do not fix, and keeps only the fact
  // that each page came once.
  QCOMPARE(order, (QStringList{"/left.php", "/right.php", "/top.php"}));
  // And show what was served.
  const char* texts[3] = {"right pane", "top pane", "left pane"};
  for (int i = 0; i < 3; ++i) QTRY_VERIFY_WITH_TIMEOUT(upkeep_->panes[i]->PageText().contains(texts[i]), 20000);
}

void UpkeepWindowTest::siteLinksOpenTheSitePages() {
  const QString opened = desktop_->filePath("opened");
  const std::pair<int, const char*> links[] = {
      {1024, "/home.php"}, {1026, "/buy.php"}, {1025, "/member.php?mod=register"}, {1027, "/help.php"}};
  QStringList expected;
  for (const auto& [id, path] : links) {
    auto* link = qobject_cast<CHyperLink*>(FindControl(window_.get(), id));
    QVERIFY2(link, qPrintable(QString::number(id)));
    QVERIFY(link->isVisible());
    // Maps each link id to its string key: 1024 home, 1026 buy, 1025 register, anything else help.
    QCOMPARE(link->text(), test::Tr(id == 1024 ? "str_site_home" : id == 1026 ? "str_site_buy"
                                                 : id == 1025 ? "str_site_register" : "str_site_help"));
    QCOMPARE(link->accessibleName(), link->text());  // a screen reader says what it shows
    QTest::mouseClick(link, Qt::LeftButton);
    expected << "http://" + QString::fromStdString(Base()) + path;
  }
  auto lines = [&opened] {
    QFile f(opened);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)
                                       : QStringList();
  };
  // Waits for all four clicks to reach the stub before comparing contents.
  QTRY_COMPARE(lines().size(), 4);
  // The openers run side by side; their order is theirs.
  QStringList got = lines();
  got.sort();
  expected.sort();
  QCOMPARE(got, expected);
}

void UpkeepWindowTest::messageFlagAtOpeningAndPerInterval() {
  // The poll sends the password as its MD5 hex, never plain.
  const QString body = "username=demo&password=" + QString::fromStdString(net::Md5Hex("secret"));
  // A request is already logged at this point because the window polls once when it opens, before
  // the first timer period.
  QVERIFY(!Bodies("/winmessageflag.php").isEmpty());
  QVERIFY(upkeep_->messageFlagTimer.isActive());
  QCOMPARE(upkeep_->messageFlagTimer.interval(), 500);  // one "minute" of the seam
  // Three or more requests mean the timer kept firing after the opening poll.
  QTRY_VERIFY_WITH_TIMEOUT(Bodies("/winmessageflag.php").size() >= 3, 10000);
  for (const QString& b : Bodies("/winmessageflag.php")) QCOMPARE(b, body);
}

void UpkeepWindowTest::noticeOpensThePopUpAtTheCorner() {
  QTRY_VERIFY(upkeep_->notes.Current());
  CPopWnd* note = upkeep_->notes.Current();
  firstNote_ = note;
  // The note address is the page from the flag answer, with its type and the account's credentials
  // appended as query parameters.
  QCOMPARE(note->Url(), QString::fromStdString(Base() + "/notice.php?type=notify&username=demo&password=" +
                                               net::Md5Hex("secret")));
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // The note's frame must sit one pixel in from the available area's bottom-right corner, as in
  // the placement table of the pop-up test.
  QCOMPARE(note->frameGeometry().bottomRight(), area.bottomRight() - QPoint(1, 1));
  QCOMPARE(note->frameGeometry().size(), QSize(306, 192));
  QVERIFY(note->windowFlags() & Qt::WindowStaysOnTopHint);
  QVERIFY(note->isVisible());
  QCOMPARE(note->windowTitle(), QString::fromStdString(lang::LookupIds("IDD_DIALOG_POP")));
  QVERIFY(note->View());
  QCOMPARE(note->View()->geometry(), note->rect());
  if (CShowHtmlView::RendersPages()) QTRY_VERIFY_WITH_TIMEOUT(!Bodies("/notice.php").isEmpty(), 20000);
}

void UpkeepWindowTest::aSecondNoteReplacesTheFirst() {
  // Only the second part of the answer opens a note now, with page message.php; the next poll must
  // replace the notice note.
  service_->SetData(WithMessageFlag("false,|true,msg,message.php"));
  QTRY_VERIFY(upkeep_->notes.Current() && upkeep_->notes.Current()->Url().endsWith("/message.php"));
  // Checks deletion rather than visibility, so replaced notes do not pile up hidden.
  QTRY_VERIFY(firstNote_.isNull());  // removed, not only hidden
  int shown = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<CPopWnd*>(w) && w->isVisible()) ++shown;
  QCOMPARE(shown, 1);
  if (CShowHtmlView::RendersPages()) QTRY_VERIFY_WITH_TIMEOUT(!Bodies("/message.php").isEmpty(), 20000);
}

void UpkeepWindowTest::theNoteClosesAfterItsTime() {
  // Both parts false: later polls open nothing, so the current note can only go away through its
  // 2.5 s display timer.
  service_->SetData(WithMessageFlag("false,|false,"));
  QPointer<CPopWnd> note = upkeep_->notes.Current();
  QVERIFY(note);
  QVERIFY(note->DisplayTimerRunning());
  QTRY_VERIFY_WITH_TIMEOUT(note.isNull(), 8000);
  QVERIFY(!upkeep_->notes.Current());
}

// The "free" account type keeps the user-info timer running; during each refresh button 1021 is
// disabled and enabled again afterwards.
void UpkeepWindowTest::userInfoRefreshHoldsTheLatencyButton() {
  QVERIFY(upkeep_->userInfoTimer.isActive());  // "free" refreshes
  QCOMPARE(upkeep_->userInfoTimer.interval(), 1500);
  auto* button = FindControl(window_.get(), 1021);
  const int before = Bodies("/windows.php").size();
  QTRY_VERIFY_WITH_TIMEOUT(!button->isEnabled(), 5000);
  QTRY_VERIFY(Bodies("/windows.php").size() > before);
  // The refresh request carries module=userinfo and the current locale, chs from the program
  // folder.
  QCOMPARE(Bodies("/windows.php").last(), "username=demo&password=" + QString::fromStdString(net::Md5Hex("secret")) +
                                              "&version=1.1.2.1231&module=userinfo&locale=chs");
  QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), 5000);
}

void UpkeepWindowTest::forceOffline() {
  boxes_->boxes.clear();
  // An empty framed IP is sent as an empty nasip value.
  tunnel::State().framedIp.Set("");
  QTest::mouseClick(FindControl(window_.get(), 1020), Qt::LeftButton);
  // The service answers kill_code=3, so exactly one box appears, built from the failure text plus
  // the code's text.
  QTRY_COMPARE(boxes_->Texts(), QStringList{test::Tr("str_kill_failed") + test::Tr("str_kill_code_3")});
  QVERIFY(Bodies("/WinClientKillUser.php").last().startsWith(
      "username=demo&password=" + QString::fromStdString(net::Md5Hex("secret")) + "&nasip="));
  // A network failure shows nothing.
  boxes_->boxes.clear();
  const std::string site = net::SiteBase();
  // Port 1 on localhost refuses the connection, giving a network failure rather than a service
  // answer.
  net::SetSiteBase("127.0.0.1:1");
  QTest::mouseClick(FindControl(window_.get(), 1020), Qt::LeftButton);
  // The worker is awaited before events are pumped, so any box its result would raise is already
  // queued and would be recorded.
  QVERIFY(upkeep::WaitForUpkeepWorkers(10s));
  QCoreApplication::processEvents();
  net::SetSiteBase(site);
  QCOMPARE(boxes_->Texts(), QStringList{});
}

// A language change refreshes the account in the new language; a latency
// run follows only when the last one has completed.
void UpkeepWindowTest::languageChangeRefreshesTheAccount() {
  // Login refreshes are the /windows.php bodies without a module= field, which sets them apart
  // from user-info refreshes.
  const auto refreshes = [this] {
    QStringList out;
    for (const QString& b : Bodies("/windows.php"))
      if (!b.contains("module=")) out << b;
    return out;
  };
  const QString who = "username=demo&password=" + QString::fromStdString(net::Md5Hex("secret"));

  // A run still going: the refresh starts none.
  latencyChecks_ = 0;
  lastRunCompleted_ = false;
  const int runs = latencyRuns_->load();
  window_->ApplyLanguage("eng");
  QTRY_COMPARE(Label(window_.get(), 1008), QStringLiteral("VIP monthly"));
  QCOMPARE(refreshes().last(), who + "&version=1.1.2.1231&locale=eng");
  // The stored login answer already holds the translated plan name from the [translate eng]
  // section.
  QVERIFY(net::LoginAnswer().find("srvname,VIP monthly") != std::string::npos);
  QCOMPARE(latencyChecks_, 1);
  // Gives a wrongly started latency run time to reach the prober before the counter is compared.
  QTest::qWait(100);
  QCOMPARE(latencyRuns_->load(), runs);
  QCOMPARE(qobject_cast<CHyperLink*>(FindControl(window_.get(), 1027))->text(), QStringLiteral("Help"));

  // The last run completed: the refreshed list is tested again.
  lastRunCompleted_ = true;
  window_->ApplyLanguage("chs");
  QTRY_COMPARE(Label(window_.get(), 1008), QStringLiteral("VIP包月"));
  QCOMPARE(refreshes().last(), who + "&version=1.1.2.1231&locale=chs");
  QCOMPARE(latencyChecks_, 2);
  // With the hook answering true, the refresh starts exactly one new run.
  QTRY_COMPARE(latencyRuns_->load(), runs + 1);
}

void UpkeepWindowTest::leavingStopsTheUpkeep() {
  // Notes come again, slowly, so a request is likely under way when leaving.
  service_->SetData(kData + "\n[misbehave /winmessageflag.php]\ndelay_ms=400\n");
  QTRY_VERIFY_WITH_TIMEOUT(upkeep_->notes.Current(), 10000);
  QPointer<CPopWnd> note = upkeep_->notes.Current();
  // Closing asks through a message box; BoxRecorder answers Ok, which confirms leaving.
  window_->close();  // asks; the box recorder says yes
  QVERIFY(!upkeep_->messageFlagTimer.isActive());
  QVERIFY(!upkeep_->userInfoTimer.isActive());
  QTRY_VERIFY(note.isNull());
  // "--" is the name label's text once the session has ended.
  QCOMPARE(Label(window_.get(), 1076), QStringLiteral("--"));
  const int asked = Bodies("/winmessageflag.php").size();
  // 1200 ms covers more than two 500 ms poll periods, so a timer still running would log further
  // requests.
  QTest::qWait(1200);
  QVERIFY(upkeep::WaitForUpkeepWorkers(10s));
  QCoreApplication::processEvents();
  // Allows one extra request: the one that may have been under way at close.
  QVERIFY(Bodies("/winmessageflag.php").size() <= asked + 1);  // at most the one under way
  QVERIFY(!upkeep_->notes.Current());  // and what it brought is dropped
}

QTEST_MAIN(UpkeepWindowTest)
#include "upkeep_window_test.moc"
