// The pop-up note on its own (placement, caption, replacing, closing, an
// empty address) and the about box.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app/language.h"
#include "app/settings.h"
#include "ui/about_dialog.h"
#include "ui/dialog_texts.h"
#include "ui/html_view.h"
#include "ui/hyperlink.h"
#include "ui/popup_window.h"
#include "ui_test_support.h"
#include "unit/net/service_fixture.h"

using namespace mv;
using namespace std::chrono_literals;

class PopupAboutTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs once before all slots: a single service process serves both pages for every note test, so
  // each test only picks a path through service_->Url.
  void initTestCase() {
    test::EnterPrivateNetwork();
    service_ = std::make_unique<test::ServiceProcess>(
        "[pages]\n/a.php=<html><body>first</body></html>\n/b.php=<html><body>second</body></html>\n");
  }

  // Each row gives the screen's available area and the note rect expected for it; the note is
  // 306x192 and sits in the bottom-right corner.
  void placement_data() {
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QRect>("note");
    QTest::newRow("1024x768") << QRect(0, 0, 1024, 768) << QRect(QPoint(717, 575), QSize(306, 192));
    QTest::newRow("panel at the bottom") << QRect(0, 0, 1920, 1040) << QRect(QPoint(1613, 847), QSize(306, 192));
    QTest::newRow("second screen") << QRect(1920, 100, 1280, 900) << QRect(QPoint(2893, 807), QSize(306, 192));
  }
  void placement() {
    QFETCH(QRect, area);
    QFETCH(QRect, note);
    // Worked for the first row: the area's bottomRight is (1023,767), less (1,1) is (1022,766),
    // and 717+305 and 575+191 give that same corner.
    QCOMPARE(CPopWnd::Placement(area), note);
    QCOMPARE(CPopWnd::Placement(area).bottomRight(), area.bottomRight() - QPoint(1, 1));
  }

  // With no next address set, OpenPopNote must neither keep a note nor leave any CPopWnd among the
  // top-level windows.
  void emptyAddressOpensNothing() {
    test::ProgramFolder folder("eng");
    ui::PopNotes notes;
    notes.OpenPopNote();
    QVERIFY(!notes.Current());
    for (QWidget* w : QApplication::topLevelWidgets()) QVERIFY(!qobject_cast<CPopWnd*>(w));
  }

  void notesReplaceAndClose() {
    test::ProgramFolder folder("cht");
    // A 1.5 s display time lets the timer step below end within its 5 s wait.
    CPopWnd::SetDisplayTimeForTest(1500ms);
    ui::PopNotes notes;
    notes.SetNextUrl(QString::fromStdString(service_->Url("/a.php")));
    notes.OpenPopNote();
    // Opening consumes the next address, so a second OpenPopNote without SetNextUrl has nothing to
    // open.
    QCOMPARE(notes.NextUrl(), QString());
    // QPointer turns null once the note is deleted, which is how the replace and close steps tell
    // deletion from hiding.
    QPointer<CPopWnd> first = notes.Current();
    QVERIFY(first);
    QCOMPARE(first->windowTitle(), QString::fromStdString(lang::LookupIds("IDD_DIALOG_POP")));
    QSignalSpy loaded(first->View(), &CShowHtmlView::loadFinished);
    QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 30000);
    QCOMPARE(loaded.first().first().toBool(), true);
    // Checks the served text only when the build renders pages; otherwise the load signal above is
    // all there is to see.
    if (CShowHtmlView::RendersPages()) {
      // The page is the served one: its text is in the view.
      QString text;
      QTRY_VERIFY_WITH_TIMEOUT((text = first->View()->PageText(), text.contains("first")), 10000);
    }

    notes.SetNextUrl(QString::fromStdString(service_->Url("/b.php")));
    notes.OpenPopNote();
    // The old note is hidden at once, but deletion may be deferred, so the null check waits.
    QVERIFY(!first || !first->isVisible());  // gone from the screen at once
    QTRY_VERIFY(first.isNull());
    QPointer<CPopWnd> second = notes.Current();
    QVERIFY(second && second->isVisible());

    // A late close of a note that is no longer current changes nothing.
    notes.DeletePopNote(nullptr);
    QCOMPARE(notes.Current(), second.data());

    // The close box takes the same way as the timer.
    second->close();
    QTRY_VERIFY(second.isNull());
    QVERIFY(!notes.Current());

    // The timer.
    notes.SetNextUrl(QString::fromStdString(service_->Url("/a.php")));
    notes.OpenPopNote();
    QPointer<CPopWnd> third = notes.Current();
    QVERIFY(third->DisplayTimerRunning());
    QTRY_VERIFY_WITH_TIMEOUT(third.isNull(), 5000);
    // Puts the display time back to 15000ms so slots that follow do not inherit the short one.
    CPopWnd::SetDisplayTimeForTest(15000ms);
  }

  void captionWithoutTranslation() {
    test::ProgramFolder folder("eng");
    // Overwrites the copied English table with one whose IDD_DIALOG_POP entry is empty, then
    // reloads it, so the caption has to come from the built-in text.
    QFile table(QStringLiteral("language/eng.lng"));
    QVERIFY(table.open(QIODevice::WriteOnly | QIODevice::Truncate));
    table.write("[String]\nmsg_title=marevo\n[IDS]\nIDD_DIALOG_POP=\n");
    table.close();
    lang::LoadStringTable();
    ui::PopNotes notes;
    notes.SetNextUrl(QString::fromStdString(service_->Url("/a.php")));
    notes.OpenPopNote();
    QCOMPARE(notes.Current()->windowTitle(), QStringLiteral("消息"));
  }

  void aboutBox_data() {
    QTest::addColumn<QString>("language");
    QTest::newRow("chs") << "chs";
    QTest::newRow("cht") << "cht";
    QTest::newRow("eng") << "eng";
  }
  void aboutBox() {
    QFETCH(QString, language);
    // The temporary QByteArray lives until the end of the full expression, so the pointer stays
    // valid for the whole constructor call.
    test::ProgramFolder folder(language.toUtf8().constData());
    ui::CAboutDlg about;
    about.show();
    QCOMPARE(about.windowTitle(), QString::fromStdString(lang::LookupIds("IDD_ABOUTBOX")));
    QCOMPARE(ui::ControlText(ui::FindControl(&about, 1040)), QStringLiteral("1.1.2.1231"));
    CHyperLink* link = about.SiteLink();
    const QString site = QString::fromUtf8(addr::BuiltInAddresses().site);
    QCOMPARE(link->GetURL(), site);
    QCOMPARE(link->text(), site);
    QCOMPARE(link->GetUnderline(), int(CHyperLink::kUnderlineHover));
    QCOMPARE(ui::ControlText(ui::FindControl(&about, 1070)), QString::fromStdString(lang::LookupIds("1070")));
    auto* ok = qobject_cast<QPushButton*>(ui::FindControl(&about, 1070));
    // Control 1070 is both the translated label checked above and the button; clicking it must
    // accept and hide the dialog.
    ok->click();
    QVERIFY(!about.isVisible());
    QCOMPARE(about.result(), int(QDialog::Accepted));
  }

 private:
  std::unique_ptr<test::ServiceProcess> service_;
};

QTEST_MAIN(PopupAboutTest)
#include "popup_about_test.moc"
