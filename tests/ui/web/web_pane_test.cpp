// A web pane on pages served by marevo-service, used as a person would: a
// click on a plain link, a "_blank" link and a script's window.open each
// open the (stand-in) browser with the right address while the pane stays
// on its page; alert, confirm and prompt raise nothing; a page that tries
// to take the pane to another host or to a local file stays where it is.
// The browser started is not handed the web views' sandbox switch.
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDialog>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <string>
#include <utility>
#include <vector>

#include "ui/html_view.h"
#include "ui_test_support.h"
#include "unit/net/service_fixture.h"

using namespace mv;
using mv::ui::CShowHtmlView;

namespace {

// Blocks at known places: a plain link, a link to a new window, a block
// whose click opens a window by script, and a link of another scheme.
const std::string kData =
    "[pages]\n"
    "/links.php=<html><body style=\"margin:0\"><a id=\"plain\" href=\"/plain.php?x=1\" style=\"position:absolute;left:0;top:0;width:120px;height:50px;display:block\">plain</a><a id=\"blank\" href=\"/blank.php\" target=\"_blank\" style=\"position:absolute;left:140px;top:0;width:120px;height:50px;display:block\">blank</a><div id=\"open\" onclick=\"window.open('/opened.php')\" style=\"position:absolute;left:0;top:70px;width:120px;height:50px\">open</div><a id=\"smb\" href=\"smb://files.example.com/share\" style=\"position:absolute;left:140px;top:70px;width:120px;height:50px;display:block\">smb</a></body></html>\n"
    "/dialogs.php=<html><body>wait<script>alert('hello'); var c = confirm('sure?'); var p = prompt('password?', 'x'); document.body.textContent = 'confirm=' + c + ' prompt=' + p;</script></body></html>\n"
    "/other-host.php=<html><body>staying<script>location.replace('http://localhost:' + location.port + '/elsewhere.php');</script></body></html>\n"
    "/local-file.php=<html><body>staying too<script>location.replace('file:///etc/hostname');</script></body></html>\n"
    "/plain.php=<html><body>plain page</body></html>\n"
    "/blank.php=<html><body>blank page</body></html>\n"
    "/opened.php=<html><body>opened page</body></html>\n"
    "/elsewhere.php=<html><body>elsewhere</body></html>\n"
    "/unseen.php=<html><body>unseen until shown</body></html>\n";

}  // namespace

class WebPaneTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void linksAndNewWindowsOpenTheBrowser_data();
  void linksAndNewWindowsOpenTheBrowser();
  void scriptBoxesRaiseNothing();
  void navigationElsewhereIsRefused_data();
  void navigationElsewhereIsRefused();
  void serviceHosts_data();
  void serviceHosts();
  void hiddenPaneLoadsWhenFirstShown();
  void panesOfOneSiteNeedOneZygoteAndOneRenderer();

 private:
  // Loads `path` of the service into the pane and waits until it shows
  // `text` (the renderer takes input only once the page is up). A load a
  // page cut short by going elsewhere ends "failed", with the page shown.
  bool Load(const char* path, const QString& text) {
    QSignalSpy loaded(view_, &CShowHtmlView::loadFinished);
    view_->Navigate(QString::fromStdString(service_->Url(path)));
    if (!loaded.wait(30000)) return false;
    QDeadlineTimer deadline(10000);
    while (!view_->PageText().contains(text) && !deadline.hasExpired()) QTest::qWait(20);
    QTest::qWait(100);
    return view_->PageText().contains(text);
  }
  // A person's click at `at` in the pane.
  void ClickAt(QPoint at) {
    QWidget* target = view_->childAt(at);
    QVERIFY(target);
    const QPoint local = target->mapFrom(view_, at);
    QTest::mouseMove(target, local);
    QTest::mouseClick(target, Qt::LeftButton, {}, local);
  }
  QStringList Opened() const {
    QFile f(desktop_.filePath("opened"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)
                                       : QStringList();
  }
  bool Requested(const std::string& path) const {
    for (const auto& line : service_->Requests())
      if (test::JsonField(line, "path") == path) return true;
    return false;
  }
  QString Http(const char* path) const { return QString::fromStdString("http://" + service_->Url(path)); }

  std::unique_ptr<test::ProgramFolder> folder_;
  std::unique_ptr<test::ServiceProcess> service_;
  QTemporaryDir desktop_;
  QWidget host_;
  CShowHtmlView* view_ = nullptr;
};

void WebPaneTest::initTestCase() {
  if (!CShowHtmlView::RendersPages()) QSKIP("built without the browser engine");
  test::EnterPrivateNetwork();
  folder_ = std::make_unique<test::ProgramFolder>("eng");
  service_ = std::make_unique<test::ServiceProcess>(kData);
  // The stand-in browser: it notes the address it was given, and whether it
  // was handed the sandbox switch of our web views.
  QFile opener(desktop_.filePath("xdg-open"));
  QVERIFY(opener.open(QIODevice::WriteOnly));
  opener.write("#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"${QTWEBENGINE_DISABLE_SANDBOX-none}\" >> '" +
               desktop_.filePath("opened").toUtf8() + "'\n");
  opener.close();
  opener.setPermissions(opener.permissions() | QFile::ExeOwner);
  qputenv("PATH", desktop_.path().toUtf8() + ":" + qgetenv("PATH"));
  QVERIFY(qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"));  // as the tests run the engine

  host_.resize(300, 200);
  auto* placeholder = new QWidget(&host_);
  placeholder->setProperty("ctrlId", 1031);
  placeholder->setGeometry(0, 0, 300, 200);
  view_ = new CShowHtmlView(&host_);
  QVERIFY(view_->CreateFromStatic(1031, &host_));
  host_.show();
  QVERIFY(QTest::qWaitForWindowExposed(&host_));
}

void WebPaneTest::linksAndNewWindowsOpenTheBrowser_data() {
  QTest::addColumn<QPoint>("at");
  QTest::addColumn<QString>("path");
  QTest::newRow("plain link") << QPoint(60, 25) << "/plain.php?x=1";
  QTest::newRow("_blank link") << QPoint(200, 25) << "/blank.php";
  QTest::newRow("window.open") << QPoint(60, 95) << "/opened.php";
}

void WebPaneTest::linksAndNewWindowsOpenTheBrowser() {
  QFETCH(QPoint, at);
  QFETCH(QString, path);
  QVERIFY(Load("/links.php", "blank"));
  const int before = Opened().size();
  QSignalSpy outside(view_, &CShowHtmlView::openedOutside);
  ClickAt(at);
  QTRY_COMPARE_WITH_TIMEOUT(Opened().size(), before + 1, 10000);
  // The browser got the address, without the sandbox switch.
  const QString address = Http(path.toUtf8().constData());
  QCOMPARE(Opened().last(), address + " none");
  QCOMPARE(outside.size(), 1);
  // The pane is where it was; the page was never asked for by it.
  QTest::qWait(300);
  QCOMPARE(view_->CurrentUrl().toString(), Http("/links.php"));
  QVERIFY(!Requested(path.section('?', 0, 0).toStdString()));
  QString text;
  QTRY_VERIFY((text = view_->PageText(), text.contains("blank") && text.contains("open")));
  for (QWidget* w : QApplication::topLevelWidgets()) QVERIFY2(!w->isVisible() || w == &host_, qPrintable(w->objectName()));
}

void WebPaneTest::scriptBoxesRaiseNothing() {
  QVERIFY(Load("/dialogs.php", "confirm="));
  // The script went on at once: no box waited for an answer.
  QString text;
  QTRY_VERIFY_WITH_TIMEOUT((text = view_->PageText(), text.contains("confirm=")), 10000);
  QCOMPARE(text.trimmed(), QStringLiteral("confirm=false prompt=null"));
  for (QWidget* w : QApplication::topLevelWidgets()) QVERIFY(!w->isVisible() || w == &host_);
}

void WebPaneTest::navigationElsewhereIsRefused_data() {
  QTest::addColumn<QString>("page");
  QTest::addColumn<QString>("text");
  QTest::addColumn<QPoint>("clickAt");  // (-1, -1): the page goes by itself
  QTest::addColumn<QString>("refused");  // what the view refuses; "": the engine never asks
  QTest::newRow("another host") << "/other-host.php" << "staying" << QPoint(-1, -1)
                                << "http://localhost:%1/elsewhere.php";
  QTest::newRow("another scheme") << "/links.php" << "smb" << QPoint(200, 95) << "smb://files.example.com/share";
  // The engine itself stops a web page from loading a file.
  QTest::newRow("a local file") << "/local-file.php" << "staying too" << QPoint(-1, -1) << "";
}

void WebPaneTest::navigationElsewhereIsRefused() {
  QFETCH(QString, page);
  QFETCH(QString, text);
  QFETCH(QPoint, clickAt);
  QFETCH(QString, refused);
  const int before = Opened().size();
  QSignalSpy refusals(view_, &CShowHtmlView::navigationRefused);
  QVERIFY(Load(page.toUtf8().constData(), text));
  if (clickAt.x() >= 0) ClickAt(clickAt);
  const QString port = QString::fromStdString(service_->Url("")).section(':', 1);
  if (!refused.isEmpty()) {
    QTRY_VERIFY_WITH_TIMEOUT(!refusals.isEmpty(), 10000);
    QCOMPARE(refusals.last().first().toUrl().toString(), refused.arg(port));
  }
  QTest::qWait(300);
  QCOMPARE(view_->CurrentUrl().toString(), Http(page.toUtf8().constData()));
  QVERIFY(view_->PageText().contains(text));
  QVERIFY(!Requested("/elsewhere.php"));
  QCOMPARE(Opened().size(), before);  // nor was it handed to the browser
}

void WebPaneTest::serviceHosts_data() {
  QTest::addColumn<QString>("url");
  QTest::addColumn<bool>("allowed");
  QTest::newRow("the site") << "http://vpn.example.com/help.php" << true;
  QTest::newRow("https") << "https://vpn.example.com/" << true;
  QTest::newRow("other port") << "http://vpn.example.com:8080/x" << true;
  QTest::newRow("upper case host") << "http://VPN.Example.com/x" << true;
  QTest::newRow("the pane host with its port") << "http://127.0.0.1:18080/top.php" << true;
  QTest::newRow("another host") << "http://evil.example.com/" << false;
  QTest::newRow("a host ending the same") << "http://notvpn.example.com/" << false;
  QTest::newRow("user info naming the site") << "http://vpn.example.com@evil.example.com/" << false;
  QTest::newRow("file") << "file:///etc/passwd" << false;
  QTest::newRow("ftp") << "ftp://vpn.example.com/" << false;
  QTest::newRow("javascript") << "javascript:alert(1)" << false;
  QTest::newRow("data") << "data:text/html,<b>x</b>" << false;
}

// Which addresses a pane may go to by itself, and which links the browser
// is given.
void WebPaneTest::serviceHosts() {
  QFETCH(QString, url);
  QFETCH(bool, allowed);
  const QStringList hosts = {ui::ServiceHost("vpn.example.com"), ui::ServiceHost("127.0.0.1:18080/ads"),
                             ui::ServiceHost("http://127.0.0.1:18080/windows.php"), ui::ServiceHost("")};
  QCOMPARE(ui::IsServicePage(QUrl(url), hosts), allowed);
  const bool web = url.startsWith("http");
  QCOMPARE(ui::MayOpenOutside(QUrl(url)), web);
}

// A pane of a window not shown asks the service for nothing; its page comes
// when the window is shown.
void WebPaneTest::hiddenPaneLoadsWhenFirstShown() {
  QWidget window;
  window.resize(300, 200);
  auto* placeholder = new QWidget(&window);
  placeholder->setProperty("ctrlId", 1032);
  placeholder->setGeometry(0, 0, 300, 200);
  auto* view = new CShowHtmlView(&window);
  QVERIFY(view->CreateFromStatic(1032, &window));
  view->SetServiceHosts({QStringLiteral("127.0.0.1")});
  QSignalSpy loaded(view, &CShowHtmlView::loadFinished);
  view->Navigate(QString::fromStdString(service_->Url("/unseen.php")));
  QCOMPARE(view->CurrentUrl(), QUrl(Http("/unseen.php")));  // the page it will show
  QVERIFY(!loaded.wait(1500));
  QVERIFY(!Requested("/unseen.php"));
  window.show();
  QVERIFY(loaded.count() == 1 || loaded.wait(30000));
  QVERIFY(Requested("/unseen.php"));
  QDeadlineTimer deadline(10000);
  while (!view->PageText().contains("unseen until shown") && !deadline.hasExpired()) QTest::qWait(20);
  QVERIFY(view->PageText().contains("unseen until shown"));
}

namespace {

// The engine's helper processes under this one: how many parents up we
// are (1: started by us, a zygote; 2: forked by a zygote, a renderer, which
// keeps its zygote's command line).
std::vector<std::pair<int, std::string>> EngineHelpers() {
  std::vector<std::pair<int, std::string>> found;
  const int self = static_cast<int>(QCoreApplication::applicationPid());
  const QDir proc(QStringLiteral("/proc"));
  for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    const int pid = entry.toInt(&number);
    if (!number || pid == self) continue;
    int at = pid, depth = 0;
    while (depth < 8 && at > 1 && at != self) {
      QFile stat(QStringLiteral("/proc/%1/stat").arg(at));
      if (!stat.open(QIODevice::ReadOnly)) break;
      const QByteArray text = stat.readAll();
      const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
      at = fields.size() > 1 ? fields[1].toInt() : 0;
      ++depth;
    }
    if (at != self) continue;
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly)) continue;
    QByteArray words = cmdline.readAll();
    words.replace('\0', ' ');
    if (words.contains("QtWebEngineProcess")) found.emplace_back(depth, std::to_string(pid) + ": " + words.toStdString());
  }
  return found;
}

}  // namespace

// Panes of one site share one renderer, and the engine keeps no zygote for
// helpers outside the sandbox (the panes start none).
void WebPaneTest::panesOfOneSiteNeedOneZygoteAndOneRenderer() {
  QWidget window;
  window.resize(600, 200);
  auto* a = new CShowHtmlView(&window);
  auto* b = new CShowHtmlView(&window);
  a->setGeometry(0, 0, 300, 200);
  b->setGeometry(300, 0, 300, 200);
  window.show();
  a->Navigate(QString::fromStdString(service_->Url("/plain.php")));
  b->Navigate(QString::fromStdString(service_->Url("/opened.php")));
  QTRY_VERIFY_WITH_TIMEOUT(a->PageText().contains(QStringLiteral("plain page")), 30000);
  QTRY_VERIFY_WITH_TIMEOUT(b->PageText().contains(QStringLiteral("opened page")), 30000);
  int zygotes = 0, renderers = 0;
  std::string all;
  for (const auto& [depth, words] : EngineHelpers()) {
    all += std::to_string(depth) + " " + words.substr(0, 300) + "\n";
    (depth == 1 ? zygotes : renderers)++;
  }
  QVERIFY2(zygotes == 1, all.c_str());
  QVERIFY2(renderers == 1, all.c_str());
}

QTEST_MAIN(WebPaneTest)
#include "web_pane_test.moc"
