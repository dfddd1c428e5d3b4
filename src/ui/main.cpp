// The client's entry point: the application object runs the whole program.
#include <QApplication>

#include <clocale>

#include "ui/app.h"
#include "ui/html_view.h"

int main(int argc, char* argv[]) {
  std::setlocale(LC_ALL, "");
  mv::ui::PrepareWebViews();
  QApplication qapp(argc, argv);
  QApplication::setApplicationName(QStringLiteral("marevo"));
  mv::ui::CTesvorClientApp app;
  (void)app.InitInstance();
  return app.ExitInstance();
}
