// A program whose web view module is missing or broken still runs: its web
// views are placeholders naming the page. Each case runs a copy of this
// program from a folder of its own, where the module is what the case puts
// there.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "ui/html_view.h"

namespace {

constexpr char kInCopy[] = "--in-copy";

// What the copy does: one view, one page, and its text on standard output.
int RunInCopy(int argc, char* argv[]) {
  mv::ui::PrepareWebViews();
  QApplication app(argc, argv);
  QWidget window;
  auto* view = new CShowHtmlView(&window);
  QSignalSpy loaded(view, &CShowHtmlView::loadFinished);
  view->Navigate(QStringLiteral("127.0.0.1:9/pane.php"));
  if (!loaded.wait(10000) || !loaded.first().first().toBool()) return 2;
  const auto* placeholder = view->findChild<QLabel*>();
  printf("renders=%d text=%s label=%s\n", CShowHtmlView::RendersPages(), qUtf8Printable(view->PageText()),
         placeholder ? qUtf8Printable(placeholder->text()) : "");
  return 0;
}

}  // namespace

class WebModuleMissingTest : public QObject {
  Q_OBJECT

 private slots:
  void placeholders_data() {
    QTest::addColumn<QByteArray>("module");  // null: no module file at all
    QTest::newRow("no module") << QByteArray();
    QTest::newRow("not a library") << QByteArray("not an ELF file\n");
    QTest::newRow("empty file") << QByteArray("");
  }
  void placeholders() {
    QFETCH(QByteArray, module);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString copy = dir.filePath(QStringLiteral("program"));
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
    if (!module.isNull()) {
      QFile file(dir.filePath(QStringLiteral("libmvwebview.so")));
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(module);
    }
    QProcess run;
    run.start(copy, {QString::fromLatin1(kInCopy)});
    QVERIFY(run.waitForFinished(30000));
    const QByteArray out = run.readAllStandardOutput();
    const QByteArray err = run.readAllStandardError();
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(out, QByteArray("renders=0 text=127.0.0.1:9/pane.php label=127.0.0.1:9/pane.php\n"));
    if (CShowHtmlView::RendersPages()) QVERIFY2(err.contains("web views show placeholders"), err.constData());
  }
};

int main(int argc, char* argv[]) {
  if (argc > 1 && qstrcmp(argv[1], kInCopy) == 0) return RunInCopy(argc, argv);
  QApplication app(argc, argv);
  WebModuleMissingTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "web_module_missing_test.moc"
