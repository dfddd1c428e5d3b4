// The client's entry point: the application object runs the whole program.
#include <QApplication>
#include <QDir>

#include <clocale>

#include "ui/app.h"
#include "ui/html_view.h"

int main(int argc, char* argv[]) {
  std::setlocale(LC_ALL, "");
  mv::ui::PrepareWebViews();
  QApplication qapp(argc, argv);
#ifdef _WIN32
  // Started from the start menu, a shortcut or another folder: the program's
  // files are named relative to its own folder.
  QDir::setCurrent(QCoreApplication::applicationDirPath());
#endif
  QApplication::setApplicationName(QStringLiteral("marevo"));
  mv::ui::CTesvorClientApp app;
  (void)app.InitInstance();
  return app.ExitInstance();
}
