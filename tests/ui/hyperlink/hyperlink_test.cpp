// The link control: colours, underline and hover, opening a link through
// the desktop's opener or its default web handler, and the error texts.
#include <QCursor>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "ui/hyperlink.h"
#include "ui_test_support.h"

using mv::ui::CHyperLink;

namespace {

// Environment variables set for one test and restored after it.
class Env {
 public:
  // Only the first Set of a name saves anything, so setting the same variable twice still restores
  // the value it had before the test. A variable that was not set is saved as a null array.
  void Set(const char* name, const QByteArray& value) {
    if (!saved_.contains(name)) saved_.insert(name, qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray());
    qputenv(name, value);
  }
  // Puts every saved variable back. A null saved value stands for a variable that was not set, so
  // it is removed instead of being set to an empty value.
  ~Env() {
    for (auto it = saved_.begin(); it != saved_.end(); ++it) {
      if (it.value().isNull()) qunsetenv(it.key().constData());
      else qputenv(it.key().constData(), it.value());
    }
  }

 private:
  // One entry per variable name, holding its value from before the first Set.
  QMap<QByteArray, QByteArray> saved_;
};

// Creates any missing parent folders first, so files such as share/applications/web.desktop can be
// written into a fresh temporary root. With executable set, only the owner's execute bit is added,
// which is enough for this test process to run the script.
void WriteFile(const QString& path, const QByteArray& text, bool executable = false) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text);
  f.close();
  if (executable) f.setPermissions(f.permissions() | QFile::ExeOwner);
}

// A program that writes its arguments, one per line, to `out`.
QByteArray Recorder(const QString& out) {
  // Each argument goes on its own line, so an address holding spaces stays on one line. The script
  // writes to out.tmp and then renames it, so a reader polling out never sees a half-written file.
  return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out.toUtf8() + ".tmp' && /bin/mv '" + out.toUtf8() + ".tmp' '" +
         out.toUtf8() + "'\n";
}

// Opens the address as a click does and waits for the result.
int Open(const QString& url) {
  // -1000 means no result has come yet. The loop below polls up to 300 times at 50 ms, about 15
  // seconds, and runs the event loop so the callback can arrive.
  int result = -1000;
  QObject context;
  CHyperLink::GotoURL(url, 1, &context, [&result](int r) { result = r; });
  for (int i = 0; i < 300 && result == -1000; ++i) QTest::qWait(50);
  return result;
}

// A missing file gives an empty list, so QTRY_COMPARE keeps retrying until the recorder's rename
// creates the file. Empty parts are skipped, so the trailing newline adds no entry.
QStringList ReadLines(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

// A desktop with no opener on the path and only the handler the test
// configures.
struct Desktop {
  // root is declared before env, so env is destroyed first and the variables are restored before
  // the temporary folder is removed.
  QTemporaryDir root;
  Env env;
  Desktop() {
    QDir(root.path()).mkpath("bin");
    // PATH holds only the empty bin folder, so no real opener or browser is found. The XDG
    // variables point into the root, so only the files this test writes act as desktop settings.
    env.Set("PATH", root.filePath("bin").toUtf8());
    env.Set("XDG_CONFIG_HOME", root.filePath("config").toUtf8());
    env.Set("XDG_CONFIG_DIRS", root.filePath("etc").toUtf8());
    env.Set("XDG_DATA_HOME", root.filePath("data").toUtf8());
    env.Set("XDG_DATA_DIRS", root.filePath("share").toUtf8());
  }
  QString Path(const QString& name) const { return root.filePath(name); }
  // The opener records its arguments in the file named opened, which the tests read to see which
  // address it was given.
  void InstallOpener() { WriteFile(Path("bin/xdg-open"), Recorder(Path("opened")), true); }
  // An opener that runs for a while, notes the address, then fails as
  // xdg-open does when it finds nothing to open the address with.
  void InstallFailingOpener(int status, const QByteArray& seconds = "0") {
    // The address is recorded only after the sleep, and then the script exits with the given
    // status. With seconds set to "2", a test can check that a click returns long before the
    // opener ends.
    WriteFile(Path("bin/xdg-open"),
              "#!/bin/sh\n/bin/sleep " + seconds + "\nprintf '%s\\n' \"$@\" > '" + Path("opened").toUtf8() +
                  "'\nexit " + QByteArray::number(status) + "\n",
              true);
  }
  // A default text/html handler whose program records its arguments.
  void InstallHandler(const QByteArray& exec) {
    // The Added Associations line names other.desktop, which is never written. The default list
    // names gone.desktop before web.desktop, and gone.desktop does not exist, so the lookup must
    // skip it and reach web.desktop.
    WriteFile(Path("config/mimeapps.list"),
              "[Added Associations]\ntext/html=other.desktop;\n\n"
              "[Default Applications]\ntext/html=gone.desktop;web.desktop;\n");
    WriteFile(Path("share/applications/web.desktop"), "[Desktop Entry]\nName=Web\nExec=" + exec + "\nType=Application\n");
    // The handler records into handled, not opened, so a test can tell whether the opener or the
    // handler received the address.
    WriteFile(Path("handler"), Recorder(Path("handled")), true);
  }
};

}  // namespace

class HyperlinkTest : public QObject {
  Q_OBJECT

 private slots:
  void errorTexts_data();
  void errorTexts();
  void handlerCommandLine_data();
  void handlerCommandLine();
  void defaultHandlerFromDesktopSettings();
  void opensThroughTheOpener();
  void fallsBackToTheHtmlHandler();
  void failures_data();
  void failures();
  void failingOpenerFallsBackOrFails();
  void clickMarksVisitedOrReports();
  void clickWaitsForTheOpenerWithoutBlocking();
  void hoverUnderlineAndColours_data();
  void hoverUnderlineAndColours();
  void textAndTargetFillEachOther();
};

// Each listed code has its own text. Codes without an entry, such as 4 and -7, get a generic text
// that holds the number.
void HyperlinkTest::errorTexts_data() {
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("text");
  QTest::newRow("0") << 0 << "The operating system is out\nof memory or resources.";
  QTest::newRow("2") << 2 << "The specified file was not found.";
  QTest::newRow("3") << 3 << "The specified path was not found.";
  QTest::newRow("5") << 5 << "The operating system denied\naccess to the specified file.";
  QTest::newRow("8") << 8 << "There was not enough memory to complete the operation.";
  QTest::newRow("11") << 11 << "The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image).";
  // The text for 26 ends in a space, and the comparison requires it exactly as written.
  QTest::newRow("26") << 26 << "A sharing violation occurred. ";
  QTest::newRow("27") << 27 << "The filename association is\nincomplete or invalid.";
  QTest::newRow("28") << 28 << "The DDE transaction could not\nbe completed because the request timed out.";
  QTest::newRow("29") << 29 << "The DDE transaction failed.";
  QTest::newRow("30") << 30
                      << "The DDE transaction could not\nbe completed because other DDE transactions\nwere being "
                         "processed.";
  QTest::newRow("31") << 31 << "There is no application associated\nwith the given filename extension.";
  QTest::newRow("32") << 32 << "The specified dynamic-link library was not found.";
  QTest::newRow("4") << 4 << "Unknown Error (4) occurred.";
  QTest::newRow("-7") << -7 << "Unknown Error (-7) occurred.";
}

void HyperlinkTest::errorTexts() {
  QFETCH(int, code);
  QFETCH(QString, text);
  mv::test::ProgramFolder folder;
  mv::test::BoxRecorder boxes;
  // One call gives exactly one box: a warning whose text is the fixed prefix, a blank line and the
  // code's text, with the msg_title caption.
  CHyperLink::ReportError(code);
  QCOMPARE(boxes.boxes.size(), 1);
  QCOMPARE(boxes.boxes[0].text, "Unable to open hyperlink:\n\n" + text);
  QCOMPARE(boxes.boxes[0].icon, QMessageBox::Warning);
  QCOMPARE(boxes.boxes[0].caption, mv::test::Tr("msg_title"));
}

// The first %u, %U, %f or %F becomes the address and every word after it is dropped. Quoted words
// are unquoted, other % codes stay as words, and with no code the address is appended at the end.
void HyperlinkTest::handlerCommandLine_data() {
  QTest::addColumn<QString>("exec");
  QTest::addColumn<QStringList>("command");
  // The address holds a space, a double quote and a word that looks like an option, to show it is
  // never split or parsed.
  const QString url = "http://h/a b\"c --x";
  QTest::newRow("%u") << "firefox %u" << QStringList{"firefox", url};
  QTest::newRow("%U with options") << "/usr/bin/web --new-window %U" << QStringList{"/usr/bin/web", "--new-window", url};
  QTest::newRow("quoted code") << "\"/opt/My Web/run\" --x \"%u\"" << QStringList{"/opt/My Web/run", "--x", url};
  QTest::newRow("%f, rest dropped") << "viewer -a %f --after" << QStringList{"viewer", "-a", url};
  QTest::newRow("%F") << "viewer %F" << QStringList{"viewer", url};
  QTest::newRow("first code counts") << "web %u %U" << QStringList{"web", url};
  QTest::newRow("no code") << "web --private" << QStringList{"web", "--private", url};
  QTest::newRow("other codes kept") << "web %i %u" << QStringList{"web", "%i", url};
}

void HyperlinkTest::handlerCommandLine() {
  QFETCH(QString, exec);
  QFETCH(QStringList, command);
  // The address stays one argument whatever it holds.
  QCOMPARE(CHyperLink::HandlerCommand(exec, "http://h/a b\"c --x"), command);
}

void HyperlinkTest::defaultHandlerFromDesktopSettings() {
  Desktop desktop;
  // With a fresh Desktop there is no settings file, so no handler is found and the result is
  // empty.
  QCOMPARE(CHyperLink::DefaultHtmlHandler(), QString());
  // The first listed entry is missing; the next one that exists answers.
  desktop.InstallHandler("web-browser --new %u");
  QCOMPARE(CHyperLink::DefaultHtmlHandler(), QString("web-browser --new %u"));
  // The user's own choice comes before the system's.
  WriteFile(desktop.Path("data/applications/mine.desktop"), "[Desktop Entry]\nExec=mine %U\n");
  // The rewritten list names only mine.desktop, which is found in data/applications, the
  // XDG_DATA_HOME folder. That entry has no Name or Type line, yet its Exec line is still
  // returned.
  WriteFile(desktop.Path("config/mimeapps.list"), "[Default Applications]\ntext/html=mine.desktop\n");
  QCOMPARE(CHyperLink::DefaultHtmlHandler(), QString("mine %U"));
}

void HyperlinkTest::opensThroughTheOpener() {
  Desktop desktop;
  desktop.InstallOpener();
  desktop.InstallHandler(desktop.Path("handler").toUtf8() + " %u");
  // These tests treat a result above 32 as success. The & and = of the query reach the opener
  // unchanged, as a single argument.
  QVERIFY(Open("https://example.test/x?a=1&b=2") > 32);
  QTRY_COMPARE(ReadLines(desktop.Path("opened")), QStringList{"https://example.test/x?a=1&b=2"});
  // A bare host and path is a web address.
  QFile::remove(desktop.Path("opened"));
  QVERIFY(Open("127.0.0.1:18080/member.php?mod=register") > 32);
  QTRY_COMPARE(ReadLines(desktop.Path("opened")), QStringList{"http://127.0.0.1:18080/member.php?mod=register"});
  // The short wait gives a handler started by mistake time to write. handled must still be
  // missing, so with a working opener the handler is never run.
  QTest::qWait(200);
  QVERIFY(!QFile::exists(desktop.Path("handled")));
}

void HyperlinkTest::fallsBackToTheHtmlHandler() {
  Desktop desktop;
  // No opener is installed, so the handler is used. Its Exec quotes both the program path and the
  // code, and --ignored comes after the code, so it is dropped. The recorded arguments show this,
  // though they exclude the program itself.
  desktop.InstallHandler("\"" + desktop.Path("handler").toUtf8() + "\" --new-tab \"%u\" --ignored");
  QVERIFY(Open("http://example.test/page") > 32);
  QTRY_COMPARE(ReadLines(desktop.Path("handled")), (QStringList{"--new-tab", "http://example.test/page"}));
}

// With no handler the result is 2, the not-found text, and the same holds for a handler program
// missing from PATH or an Exec that is only a field code. An absolute program path whose folder
// does not exist gives 3, the path-not-found text.
void HyperlinkTest::failures_data() {
  QTest::addColumn<QByteArray>("exec");
  QTest::addColumn<int>("code");
  QTest::newRow("nothing to open with") << QByteArray() << 2;
  QTest::newRow("handler not installed") << QByteArray("no-such-web-browser %u") << 2;
  QTest::newRow("handler folder missing") << QByteArray("/no/such/dir/web %u") << 3;
  QTest::newRow("handler names no program") << QByteArray("%u") << 2;
}

void HyperlinkTest::failures() {
  QFETCH(QByteArray, exec);
  QFETCH(int, code);
  Desktop desktop;
  // An empty exec means no handler is installed at all.
  if (!exec.isEmpty()) desktop.InstallHandler(exec);
  QCOMPARE(Open("http://example.test/"), code);
}

void HyperlinkTest::failingOpenerFallsBackOrFails() {
  // The opener runs but ends with a failure: the handler is tried next.
  Desktop desktop;
  // The opener exits with status 3 and no handler exists, so the result is 31 rather than the
  // opener's status. The opened file shows the opener still ran.
  desktop.InstallFailingOpener(3);
  QCOMPARE(Open("http://example.test/"), 31);  // no handler either
  QCOMPARE(ReadLines(desktop.Path("opened")), QStringList{"http://example.test/"});
  // With exit status 2 from the opener and still no handler, the result is 2 instead.
  desktop.InstallFailingOpener(2);
  QCOMPARE(Open("http://example.test/"), 2);
  // With exit status 4 and a handler installed, the handler opens the address and the result
  // counts as success.
  desktop.InstallFailingOpener(4);
  desktop.InstallHandler(desktop.Path("handler").toUtf8() + " %u");
  QVERIFY(Open("http://example.test/p") > 32);
  QTRY_COMPARE(ReadLines(desktop.Path("handled")), QStringList{"http://example.test/p"});
}

void HyperlinkTest::clickMarksVisitedOrReports() {
  mv::test::ProgramFolder folder;
  mv::test::BoxRecorder boxes;
  Desktop desktop;
  QDialog dialog;
  auto* link = new CHyperLink(&dialog);
  link->setText("site");
  link->SetURL("http://example.test/");
  link->move(10, 10);
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));

  // With no opener and no handler, the click reports the text for code 2 once. The link stays
  // unvisited, in colour (0, 0, 238).
  QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(3, 3));
  QTRY_COMPARE(boxes.Texts(), QStringList{"Unable to open hyperlink:\n\nThe specified file was not found."});
  QVERIFY(!link->GetVisited());
  QCOMPARE(link->TextColour(), QColor(0, 0, 238));

  // Once an opener exists, the same click opens the address and marks the link visited, in colour
  // (85, 26, 139). No new box is added, and the link does not count as hovered afterwards.
  desktop.InstallOpener();
  QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(3, 3));
  QTRY_COMPARE(ReadLines(desktop.Path("opened")), QStringList{"http://example.test/"});
  QTRY_VERIFY(link->GetVisited());
  QCOMPARE(boxes.boxes.size(), 1);
  QVERIFY(!link->IsOver());
  QCOMPARE(link->TextColour(), QColor(85, 26, 139));
}

void HyperlinkTest::clickWaitsForTheOpenerWithoutBlocking() {
  mv::test::ProgramFolder folder;
  mv::test::BoxRecorder boxes;
  Desktop desktop;
  // The opener sleeps 2 seconds and then exits with status 4, with no handler to fall back on.
  desktop.InstallFailingOpener(4, "2");
  QDialog dialog;
  auto* link = new CHyperLink(&dialog);
  link->setText("site");
  link->SetURL("http://example.test/");
  link->move(10, 10);
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));

  // The click returns while the opener still runs, the window answering.
  QElapsedTimer clock;
  clock.start();
  QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(3, 3));
  // 1500 ms is less than the opener's 2 second sleep, so a click that waited for the opener would
  // fail here.
  QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
  QVERIFY(boxes.boxes.isEmpty());
  QVERIFY(!link->GetVisited());
  // Its failure then counts: no handler, so the error text; not visited.
  QTRY_COMPARE_WITH_TIMEOUT(boxes.Texts(),
                            QStringList{"Unable to open hyperlink:\n\nThere is no application associated\nwith the "
                                        "given filename extension."},
                            10000);
  QVERIFY(!link->GetVisited());
  QCOMPARE(ReadLines(desktop.Path("opened")), QStringList{"http://example.test/"});

  // A link whose window goes before the opener ends reports nothing.
  boxes.boxes.clear();
  // The link is deleted straight after the click. qWait(2500) outlasts the opener's 2 seconds, so
  // any report for the deleted link would have appeared by then.
  QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(3, 3));
  delete link;
  QTest::qWait(2500);
  QVERIFY(boxes.boxes.isEmpty());
}

void HyperlinkTest::hoverUnderlineAndColours_data() {
  QTest::addColumn<int>("mode");
  QTest::addColumn<bool>("underlinedOver");
  QTest::addColumn<bool>("underlinedAway");
  QTest::newRow("while hovered") << CHyperLink::kUnderlineHover << true << false;
  QTest::newRow("always") << CHyperLink::kUnderlineAlways << true << true;
  QTest::newRow("never") << CHyperLink::kUnderlineNever << false << false;
}

// SetUnderline is called after show. Away from the pointer, the underline follows the
// underlinedAway column at once. The cursor is a pointing hand in every mode.
void HyperlinkTest::hoverUnderlineAndColours() {
  QFETCH(int, mode);
  QFETCH(bool, underlinedOver);
  QFETCH(bool, underlinedAway);
  QDialog dialog;
  dialog.resize(300, 100);
  auto* link = new CHyperLink(&dialog);
  link->setText("a link");
  link->move(20, 20);
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  link->SetUnderline(mode);
  QCOMPARE(link->IsUnderlined(), underlinedAway);
  QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);

  const QPoint inside = link->rect().center();
  // The real cursor is moved as well as the synthetic mouse move, because leaving is shown later
  // only by moving the real cursor, with no mouse event sent.
  QCursor::setPos(link->mapToGlobal(inside));
  QTest::mouseMove(link, inside);
  QTRY_VERIFY(link->IsOver());
  QCOMPARE(link->IsUnderlined(), underlinedOver);
  // While hovered, the text is red (255, 0, 0) whatever the underline mode.
  QCOMPARE(link->TextColour(), QColor(255, 0, 0));
  // Still over it: the 100 ms check keeps the hover.
  QTest::qWait(250);
  QVERIFY(link->IsOver());

  // (280, 90) lies inside the 300 by 100 dialog but outside the link. The 1000 ms timeout allows
  // several of the 100 ms checks.
  QCursor::setPos(dialog.mapToGlobal(QPoint(280, 90)));
  QTRY_VERIFY_WITH_TIMEOUT(!link->IsOver(), 1000);
  QCOMPARE(link->IsUnderlined(), underlinedAway);
  QCOMPARE(link->TextColour(), QColor(0, 0, 238));
  // SetVisited changes the colour at once, with no click.
  link->SetVisited(true);
  QCOMPARE(link->TextColour(), QColor(85, 26, 139));
}

// A link given only text uses that text as its address, and one given only an address shows the
// address as its text.
void HyperlinkTest::textAndTargetFillEachOther() {
  QDialog dialog;
  auto* fromText = new CHyperLink(&dialog);
  fromText->setText("http://text.test/");
  auto* fromUrl = new CHyperLink(&dialog);
  fromUrl->SetURL("http://url.test/");
  fromUrl->move(0, 40);
  dialog.show();
  QCOMPARE(fromText->GetURL(), QString("http://text.test/"));
  QCOMPARE(fromUrl->text(), QString("http://url.test/"));
  // Free-standing links take the width of their text.
  QCOMPARE(fromUrl->width(), fromUrl->sizeHint().width());
}

// QTEST_MAIN creates the application object and runs every private slot above as a test.
QTEST_MAIN(HyperlinkTest)
#include "hyperlink_test.moc"
