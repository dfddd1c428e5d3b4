// The client's entry point: the application object runs the whole program.
#include <QApplication>
#include <QDir>

#include <clocale>
#include <cstdio>
#include <string>

#include "app/startup.h"
#include "ui/app.h"
#include "ui/html_view.h"
#include "ui/main_dialog.h"
#ifndef _WIN32
#include "control/remote_engine.h"
#include "control/remote_prober.h"
#endif

int main(int argc, char* argv[]) {
  std::setlocale(LC_ALL, "");
  std::string problem;
  if (!mv::startup::ChooseFolders(&problem)) std::fprintf(stderr, "marevo: %s\n", problem.c_str());
  mv::ui::PrepareWebViews();
  QApplication qapp(argc, argv);
#ifdef _WIN32
  // Started from the start menu, a shortcut or another folder: the program's
  // files are named relative to its own folder.
  QDir::setCurrent(QCoreApplication::applicationDirPath());
#endif
  QApplication::setApplicationName(QStringLiteral("marevo"));
  mv::ui::CTesvorClientApp app;
#ifndef _WIN32
  // The window runs as the user: the tunnels are the service's, and so are
  // the latency probes where the user may not send them.
  app.SetMainDialogServices([] {
    auto services = mv::ui::DefaultMainDialogServices();
    services.engine = std::make_shared<mv::control::RemoteEngine>();
    services.makeProber = [] { return mv::control::MakeUserProber(); };
    return services;
  });
#endif
  (void)app.InitInstance();
  return app.ExitInstance();
}
