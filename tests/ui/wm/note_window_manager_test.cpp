// The pop-up note under a real window manager (run_with_openbox.sh): the
// manager frames the note after it is shown, and the note still ends with
// its frame in the corner of the work area; its address, which carries the
// password's hash, is nowhere in what it publishes for screen readers.
#include <QAccessible>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include "net/md5.h"
#include "ui/html_view.h"
#include "ui/popup_window.h"
#include "ui_test_support.h"
#include "unit/net/service_fixture.h"

using namespace mv;
using namespace std::chrono_literals;

namespace {

const std::string kData =
    "[pages]\n"
    "/notice.php=<html><head><title>Maintenance</title></head><body><h1>Maintenance on Sunday</h1></body></html>\n";

// Every text the interface and the ones below it give a screen reader. The
// web page's interfaces come from the browser engine, whose type data the
// undefined-behaviour sanitizer cannot match: its check of the virtual
// calls is off here.
__attribute__((no_sanitize("vptr"))) void CollectTexts(QAccessibleInterface* a, QStringList& out, int depth = 0) {
  if (!a || depth > 40) return;
  for (QAccessible::Text t : {QAccessible::Name, QAccessible::Description, QAccessible::Value, QAccessible::Help,
                              QAccessible::Accelerator})
    if (const QString s = a->text(t); !s.isEmpty()) out << s;
  for (int i = 0; i < a->childCount(); ++i) CollectTexts(a->child(i), out, depth + 1);
}

}  // namespace

class NoteWindowManagerTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) QSKIP("needs an X server with a window manager");
    // The accessibility bus, as a screen reader starts it on a desktop; the
    // program's bridge joins it once it is there.
    QDBusInterface bus(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"), QStringLiteral("org.a11y.Bus"));
    QVERIFY(bus.call(QStringLiteral("GetAddress")).type() == QDBusMessage::ReplyMessage);
    QWidget probe;  // the bridge starts with the first interface asked for
    QAccessible::queryAccessibleInterface(&probe);
    QTRY_VERIFY_WITH_TIMEOUT(QAccessible::isActive(), 10000);
    folder_ = std::make_unique<test::ProgramFolder>("eng");
    service_ = std::make_unique<test::ServiceProcess>(kData);
    CPopWnd::SetDisplayTimeForTest(60s);
  }

  void placedByItsFrameAndAddressKeptFromScreenReaders() {
    auto notes = std::make_unique<ui::PopNotes>();
    const std::string hash = net::Md5Hex("secret");
    notes->SetNextUrl(QString::fromStdString(service_->Url("/notice.php") + "?type=notify&username=demo&password=" + hash));
    notes->OpenPopNote();
    QPointer<CPopWnd> note = notes->Current();
    QVERIFY(note);

    // The window manager frames it (a moment after it is shown) ...
    QTRY_VERIFY_WITH_TIMEOUT(!note->windowHandle()->frameMargins().isNull(), 10000);
    // ... and the frame's bottom-right corner ends one pixel inside the work
    // area's, the whole window 306 x 192.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QTRY_COMPARE_WITH_TIMEOUT(note->frameGeometry(), CPopWnd::Placement(area), 5000);
    QCOMPARE(note->frameGeometry().bottomRight(), area.bottomRight() - QPoint(1, 1));
    QVERIFY(note->geometry().width() < 306);  // the frame took its share

    // Nothing a screen reader is given holds the address or the hash.
    if (CShowHtmlView::RendersPages()) {
      QString text;
      QTRY_VERIFY_WITH_TIMEOUT((text = note->View()->PageText(), text.contains("Maintenance on Sunday")), 30000);
    }
    QStringList texts;
    // The page itself is published too (the test runs the engine as a
    // screen reader would have it, with its accessibility on).
    QTRY_VERIFY_WITH_TIMEOUT((texts.clear(), CollectTexts(QAccessible::queryAccessibleInterface(note), texts),
                              !CShowHtmlView::RendersPages() || texts.contains("Maintenance on Sunday")),
                             20000);
    QVERIFY2(!texts.isEmpty(), "nothing published at all");
    for (const QString& t : texts) {
      QVERIFY2(!t.contains(QString::fromStdString(hash)), qPrintable(t));
      QVERIFY2(!t.contains("password="), qPrintable(t));
    }

    // Deleted with its owner, also when it was just asked to go (its
    // deletion waits for the event loop, which may not come again).
    notes->DeletePopNote(note);
    QVERIFY(note);
    notes.reset();
    QVERIFY(note.isNull());
  }

 private:
  std::unique_ptr<test::ProgramFolder> folder_;
  std::unique_ptr<test::ServiceProcess> service_;
};

QTEST_MAIN(NoteWindowManagerTest)
#include "note_window_manager_test.moc"
