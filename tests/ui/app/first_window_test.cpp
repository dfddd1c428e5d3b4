// What the first window costs: the log-in window comes up without the HTTP
// library, and its update check over plain HTTP does not bring it in either
// (only TLS or a proxy would); in English, without the CJK font; Latin text
// takes the same family in all three languages; and without the GL context
// the web views draw through, which is made only with the first view.
// Mappings cannot be undone within a process, so the cases run in this order.
#include <QApplication>
#include <QFile>
#include <QOpenGLContext>
#include <QSignalSpy>
#include <QTest>

#include <clocale>
#include <fstream>
#include <string>

#include "backend.h"
#include "test_support.h"
#include "ui/app.h"
#include "ui/html_view.h"
#include "ui/login_dialog.h"
#include "ui_test_support.h"
#include "unit/net/service_fixture.h"

using namespace mv;

namespace {

// True when a file whose name holds `part` is mapped into this process.
bool Mapped(const char* part) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find('/') != std::string::npos && line.find(part, line.find('/')) != std::string::npos) return true;
  return false;
}

constexpr const char* kHttpLibrary = "/libcurl";
constexpr const char* kCjkFont = "NotoSansCJK";
constexpr const char* kWebEngine = "libQt6WebEngineCore";

// Whether the GL context shared with the web views has been made.
bool SharedContextMade() {
  const QOpenGLContext* context = QOpenGLContext::globalShareContext();
  return context && context->isValid();
}

// Shows the dialog and paints it once.
void ShowAndPaint(QDialog& d) {
  d.show();
  QVERIFY(QTest::qWaitForWindowExposed(&d));
  (void)d.grab();
}

}  // namespace

class FirstWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void englishLogInWindowNeedsNeitherHttpNorCjkFont();  // nor the web engine
  void updateCheckNeedsNoHttpLibrary();
  void fontFamiliesOfTheLanguages_data();
  void fontFamiliesOfTheLanguages();
  void chineseTextBringsInTheCjkFont();
  void firstWebViewLoadsTheEngineAndMakesTheSharedContext();

 private:
  test::RuntimeFolder runtime_;
};

void FirstWindowTest::initTestCase() {
  qputenv("XDG_RUNTIME_DIR", runtime_.Path().toUtf8());
  std::setlocale(LC_ALL, "C.UTF-8");
  QVERIFY2(!Mapped(kHttpLibrary), "the HTTP library is linked into the program");
}

void FirstWindowTest::englishLogInWindowNeedsNeitherHttpNorCjkFont() {
  test::ProgramFolder folder("eng");
  ui::CTesvorClientApp::ApplyToolkitLanguage("eng");
  ui::LoginDialogServices services;  // no update check: no request at all
  ui::CLoginDialog d(services);
  ShowAndPaint(d);
  QVERIFY(!Mapped(kHttpLibrary));
  QVERIFY(!Mapped(kCjkFont));
  QVERIFY(!Mapped(kWebEngine));
  QVERIFY(!SharedContextMade());
}

void FirstWindowTest::updateCheckNeedsNoHttpLibrary() {
  test::ProgramFolder folder("eng");
  test::ServiceProcess service(
      "[release]\nfolder=release\nsigning_key=" MV_UPDATE_TEST_KEY "\nmainUpdate={host}/version.ini\n"
      "downloadURL={host}/release\nloginURL={host}/windows.php\nsite={host}\nadURL={host}\n"
      "[release.UPDATE]\nmarevo=1.1.2.1231\n");
  test::BoxRecorder boxes;
  test::WriteBytes("config/version.ini", "[URL]\nmainUpdate=" + service::ScrambleAddress(service.Url("/version.ini")) +
                                             "\nloginURL=" + service::ScrambleAddress(service.Url("/windows.php")) +
                                             "\n[UPDATE]\nmarevo=1.1.2.1231\n");
  ui::CLoginDialog d(ui::CTesvorClientApp::DefaultLoginServices(
      {service.Url("/version.ini"), service.Url(""), service.Url("/release")}));
  ShowAndPaint(d);
  QTRY_VERIFY_WITH_TIMEOUT(d.UpdateOutcomeHandled(), 10000);
  // Up to date: no message, the window stays.
  QCOMPARE(boxes.Texts(), QStringList());
  QVERIFY(d.isVisible());
  bool askedForTheVersion = false;
  for (const auto& r : service.Requests()) askedForTheVersion |= test::JsonField(r, "path") == "/version.ini";
  QVERIFY(askedForTheVersion);
  QVERIFY(!Mapped(kHttpLibrary));
}

void FirstWindowTest::fontFamiliesOfTheLanguages_data() {
  QTest::addColumn<QString>("code");
  QTest::addColumn<QString>("cjk");
  QTest::newRow("English") << "eng" << "Noto Sans CJK SC";
  QTest::newRow("Simplified") << "chs" << "Noto Sans CJK SC";
  QTest::newRow("Traditional") << "cht" << "Noto Sans CJK TC";
}

void FirstWindowTest::fontFamiliesOfTheLanguages() {
  QFETCH(QString, code);
  QFETCH(QString, cjk);
  ui::CTesvorClientApp::ApplyToolkitLanguage(code.toStdString());
  // The Latin family first in every language; the CJK variant of the
  // language behind it, for the characters the first one lacks.
  QCOMPARE(QApplication::font().families(), QStringList({QStringLiteral("DejaVu Sans"), cjk}));
  QVERIFY(!Mapped(kCjkFont));
}

void FirstWindowTest::chineseTextBringsInTheCjkFont() {
  test::ProgramFolder folder("chs");
  ui::CTesvorClientApp::ApplyToolkitLanguage("chs");
  ui::CLoginDialog d(ui::LoginDialogServices{});
  ShowAndPaint(d);
  QVERIFY(Mapped(kCjkFont));
}

void FirstWindowTest::firstWebViewLoadsTheEngineAndMakesTheSharedContext() {
  QVERIFY(!Mapped(kWebEngine));
  if (!CShowHtmlView::RendersPages()) QSKIP("built without the web engine");
  QVERIFY(Mapped(kWebEngine));
  test::ProgramFolder folder("eng");
  test::ServiceProcess service("[release]\nfolder=release\nmainUpdate={host}/version.ini\n[release.UPDATE]\nmarevo=1\n");
  QVERIFY(!SharedContextMade());
  QWidget window;
  window.resize(300, 200);
  auto* view = new CShowHtmlView(&window);
  view->resize(300, 200);
  // Only a platform with GL can make it (the offscreen one cannot; its
  // views draw without it).
  if (QGuiApplication::platformName() == QStringLiteral("xcb")) QVERIFY(SharedContextMade());
  QSignalSpy loaded(view, &CShowHtmlView::loadFinished);
  window.show();
  view->Navigate(QString::fromStdString(service.Url("/version.ini")));
  QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 30000);
  QCOMPARE(loaded.first().first().toBool(), true);
  QTRY_VERIFY_WITH_TIMEOUT(view->PageText().contains(QStringLiteral("marevo=1")), 10000);
}

// The program's own start: the web views are prepared before the
// application object exists.
int main(int argc, char* argv[]) {
  mv::ui::PrepareWebViews();
  QApplication app(argc, argv);
  FirstWindowTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "first_window_test.moc"
