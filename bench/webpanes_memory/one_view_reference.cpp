// The reference: the smallest program that shows one web view with a page
// of the service. Prints "ready" once the page has loaded, then stays up
// for the measurement until its standard input closes.
//   webpanes_reference_bench <url>
#include <QApplication>
#include <QSocketNotifier>
#include <QWebEngineView>

#include <cstdio>
#include <unistd.h>

int main(int argc, char* argv[]) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  if (argc != 2) return 2;
  QWebEngineView view;
  view.resize(171, 451);
  QObject::connect(&view, &QWebEngineView::loadFinished, [](bool ok) {
    std::printf("%s\n", ok ? "ready" : "failed");
    std::fflush(stdout);
  });
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, &QApplication::quit);
  view.setUrl(QUrl(QString::fromLocal8Bit(argv[1])));
  view.show();
  return app.exec();
}
