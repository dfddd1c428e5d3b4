// The main window as a user sees it after logging in to an account with 200
// servers: the log-in answer is put in place, then the real window opens on
// it (its own tunnel engine, no latency test, so no traffic). The subject of
// the main window's memory benchmark.
//   mainwin_window <program folder> [language] [servers]
// (defaults: chs, 200).
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/language.h"
#include "app/settings.h"
#include "net/account.h"
#include "ui/app.h"
#include "ui/main_dialog.h"

namespace {

// An accepted answer: the head, the user record, then the server entries.
std::string LoginAnswer(int servers) {
  static const char* const kRegions[] = {"香港", "日本", "韩国", "美国", "台湾", "电信", "联通", "英国"};
  std::string answer = "yes|ok|0username,bench|srvtype,vip|expiration,2030-01-01_";
  for (int i = 0; i < servers; ++i) {
    if (i) answer += ';';
    answer += std::string("a,") + kRegions[i % 8] + "|n,server " + std::to_string(i + 1) + "|i,127.0." +
              std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250) + "|d,line " + std::to_string(i % 17) +
              "|s,1|c," + std::to_string(i % 100) + "|m,100|u,1194|t,443";
  }
  return answer;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: mainwin_window <program folder> [language] [servers]\n");
    return 2;
  }
  const std::string language = argc > 2 ? argv[2] : "chs";
  const int servers = argc > 3 ? std::atoi(argv[3]) : 200;
  const QString program = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
  QTemporaryDir scratch;
  QDir::setCurrent(scratch.path());
  QDir().mkpath(QStringLiteral("config"));
  QFile::link(program + QStringLiteral("/language"), QStringLiteral("language"));
  QFile::copy(program + QStringLiteral("/skin.sk"), QStringLiteral("skin.sk"));
  mv::settings::WriteSetting("language", language);
  mv::settings::WriteSetting("auto_ping", "0");
  // A version file (the built-in addresses), so the window opens without a
  // box saying it is missing.
  QFile version(QStringLiteral("config/version.ini"));
  if (version.open(QIODevice::WriteOnly)) version.write("[URL]\n");
  version.close();

  mv::ui::CTesvorClientApp::LoadSkin();
  mv::lang::SetLanguage(language);
  mv::lang::LoadStringTable();
  mv::ui::CTesvorClientApp::ApplyToolkitLanguage(language);
  mv::net::SetLoginAnswer(LoginAnswer(servers));
  mv::net::SetLoginAccepted(true);

  mv::ui::MainDialogServices services = mv::ui::DefaultMainDialogServices();
  services.updaterRunning = [] { return false; };
  mv::ui::CTesvorClientDlg window(services);
  (void)window.Run();
  return 0;
}
