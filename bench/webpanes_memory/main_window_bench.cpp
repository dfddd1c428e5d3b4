// The main window as the client shows it after a log-in, with its three web
// panes loaded from the service. Prints "ready" once all three have loaded,
// then stays up for the measurement until its standard input closes.
//   webpanes_main_bench <program folder> <host:port of marevo-service>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <cstdio>
#include <unistd.h>

#include "app/language.h"
#include "backend.h"
#include "net/account.h"
#include "tunnel/tunnel_state.h"
#include "ui/html_view.h"
#include "ui/main_dialog.h"
#include "ui/message_box.h"
#include "ui/window_upkeep.h"

int main(int argc, char* argv[]) {
  mv::ui::PrepareWebViews();
  QApplication app(argc, argv);
  if (argc != 3) return 2;
  const QString program = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
  const std::string host = argv[2];
  QTemporaryDir scratch;
  QDir::setCurrent(scratch.path());
  QDir().mkpath(QStringLiteral("config"));
  QFile::link(program + QStringLiteral("/language"), QStringLiteral("language"));
  mv::service::Release release;
  release.url = {{"site", "{host}"}, {"adURL", "{host}"}};
  QFile version(QStringLiteral("config/version.ini"));
  if (!version.open(QIODevice::WriteOnly)) return 1;
  version.write(QByteArray::fromStdString(mv::service::VersionFileText(release, host)));
  version.close();
  mv::lang::SetLanguage("eng");
  mv::lang::LoadStringTable();
  mv::ui::SetMessageBoxHook([](const mv::ui::MessageBoxRequest&) { return QMessageBox::Ok; });
  mv::net::SetLoginUserName("demo");
  mv::net::SetLoginPassword("demo");
  mv::tunnel::State().userName.Set("demo");
  mv::tunnel::State().password.Set("demo");
  if (mv::net::LoginToServers(host + "/windows.php") != 0) {
    std::printf("failed\n");
    return 1;
  }
  mv::ui::CTesvorClientDlg window(mv::ui::MainDialogServices{});
  window.show();
  int loaded = 0;
  for (const auto& pane : window.findChild<mv::ui::WindowUpkeep*>()->panes)
    QObject::connect(pane, &mv::ui::CShowHtmlView::loadFinished, [&loaded] {
      if (++loaded == 3) {
        std::printf("ready\n");
        std::fflush(stdout);
      }
    });
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, &QApplication::quit);
  return app.exec();
}
