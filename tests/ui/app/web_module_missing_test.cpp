// A program whose web view module is missing or broken still runs: its web
// views are placeholders naming the page. Each case runs a copy of this
// program from a folder of its own, where the module is what the case puts
// there.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
  std::printf("renders=%d text=%s label=%s\n", CShowHtmlView::RendersPages(), qUtf8Printable(view->PageText()),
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
    // posix_spawn: it works under every sanitizer.
    const QByteArray program = copy.toLocal8Bit(), outFile = dir.filePath(QStringLiteral("out")).toLocal8Bit(),
                     errFile = dir.filePath(QStringLiteral("err")).toLocal8Bit();
    char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>(kInCopy), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    QCOMPARE(spawned, 0);
    int status = 0;
    QCOMPARE(::waitpid(pid, &status, 0), pid);
    QFile outText(QString::fromLocal8Bit(outFile)), errText(QString::fromLocal8Bit(errFile));
    QVERIFY(outText.open(QIODevice::ReadOnly) && errText.open(QIODevice::ReadOnly));
    const QByteArray out = outText.readAll();
    const QByteArray err = errText.readAll();
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, err.constData());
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
