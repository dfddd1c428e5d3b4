// Draws the log-in dialog, a message box, the main window (idle, connecting,
// connected, reconnecting after a drop, automatic run, and with its web panes
// after a log-in), a pop-up
// note, the about box and both settings dialogs offscreen in each language
// and saves them as PNG files.
//   mv-screenshots <program folder> <output folder>
// The program folder gives the language tables, the skin and the stand-in
// back end (marevo-service with its demo data), which serves the account and
// the pages; the windows run in a scratch folder so no saved log-in is
// touched.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QAbstractItemView>

#include <cstdio>

#include "app/session.h"
#include "app/language.h"
#include "app/settings.h"
#include "backend.h"
#include "net/account.h"
#include "tunnel/tunnel_engine.h"
#include "tunnel/tunnel_state.h"
#include "ui/about_dialog.h"
#include "ui/advance_setting_dialog.h"
#include "ui/app.h"
#include "ui/html_view.h"
#include "ui/setting_dialog.h"
#include "ui/window_upkeep.h"
#include "upkeep/session_upkeep.h"
#include "ui/dialog_texts.h"
#include "ui/login_dialog.h"
#include "ui/main_dialog.h"
#include "ui/message_box.h"

namespace {

// An update check that has already ended with "up to date".
class EndedCheck : public mv::login::UpdateCheck {
 public:
  bool Start() override { return true; }
  int State() const override { return mv::login::kUpdateUpToDate; }
  mv::login::LoginAddresses Addresses() const override { return {"127.0.0.1:9/windows.php", "", "", ""}; }
};

// Stands in for the tunnel engine: the pictures need the window's states,
// not tunnels.
class PictureEngine final : public mv::tunnel::TunnelEngine {
 public:
  void SetWindow(std::shared_ptr<mv::tunnel::TunnelWindow> window) override { window_ = std::move(window); }
  void SetMessageBox(std::function<void(const mv::tunnel::TunnelText&)>) override {}
  std::optional<mv::tunnel::LiveTunnel> Attach() override { return std::nullopt; }
  void StartConnect(const mv::tunnel::ConnectRequest&) override {}
  void StartDisconnect(int) override {}
  void StartTapRemoval() override {}
  int UseIpsec() override { return 0; }
  bool SetUseIpsec(int) override { return true; }
  int StartDnsFlush() override { return 0; }
  void CloseSession() override {}
  mv::tunnel::TunnelWindow* Window() const { return window_.get(); }

 private:
  std::shared_ptr<mv::tunnel::TunnelWindow> window_;
};

// A filled list: servers as the log-in answer sends them (loopback addresses).
constexpr const char* kServers[] = {
    "a,香港|n,香港 01|i,127.0.1.1|d,HK BGP|s,1|c,35|m,100|u,1194|t,443",
    "a,香港|n,香港 02|i,127.0.1.2|d,HK CN2|s,1|c,80|m,100|u,1194|t,443",
    "a,日本|n,東京 01|i,127.0.1.3|d,Tokyo|s,1|c,12|m,100|u,1194|t,443",
    "a,日本|n,大阪 01|i,127.0.1.4|d,Osaka|s,1|c,55|m,100|u,1194|t,443",
    "a,韩国|n,首尔 01|i,127.0.1.5|d,Seoul|s,1|c,41|m,100|u,1194|t,443",
    "a,美国|n,洛杉矶 01|i,127.0.1.6|d,Los Angeles|s,1|c,63|m,100|u,1194|t,443",
    "a,美国|n,纽约 01|i,127.0.1.7|d,New York|s,-1|c,0|m,100|u,1194|t,443",
    "a,台湾|n,台北 01|i,127.0.1.8|d,Taipei|s,1|c,27|m,100|u,1194|t,443",
    "a,电信|n,电信 01|i,127.0.1.9|d,CT|s,1|c,90|m,100|u,1194|t,443",
    "a,联通|n,联通 01|i,127.0.1.10|d,CU|s,1|c,15|m,100|u,1194|t,443",
    "a,英国|n,London 01|i,127.0.1.11|d,London|s,1|c,5|m,100|u,1194|t,443",
};

void ClickRow(mv::ui::CTesvorClientDlg& main, int row, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  auto* list = main.ServerList();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, mods, list->visualRect(list->model()->index(row, 0)).center());
  QTest::qWait(20);
}

bool Save(QWidget* w, const QString& path) {
  QTest::qWait(50);
  const bool ok = w->grab().save(path);
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
  return ok;
}

template <typename T>
T* Control(QWidget* w, int id) {
  return qobject_cast<T*>(mv::ui::FindControl(w, id));
}

// Runs marevo-service from the program folder on a free loopback port;
// returns "127.0.0.1:<port>", or "" when it did not start.
QString StartService(QProcess& service, const QString& program, const QString& logPath) {
  service.setProgram(program + QStringLiteral("/marevo-service"));
  service.setArguments({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"),
                        program + QStringLiteral("/marevo-service.ini"), QStringLiteral("--log"), logPath});
  service.start();
  if (!service.waitForStarted(5000)) return {};
  QByteArray line;
  QElapsedTimer t;
  t.start();
  while (!line.contains('\n') && t.elapsed() < 10000 && service.waitForReadyRead(200)) line += service.readAll();
  const int colon = line.lastIndexOf(':');
  if (!line.startsWith("listening on ") || colon < 0) return {};
  return QStringLiteral("127.0.0.1:") + QString::fromLatin1(line.mid(colon + 1).trimmed());
}

// Waits until the window's three panes have loaded (or some seconds passed).
void WaitForPanes(QWidget* window) {
  auto* upkeep = window->findChild<mv::ui::WindowUpkeep*>();
  int loaded = 0;
  if (upkeep)
    for (const auto& pane : upkeep->panes)
      if (pane) QObject::connect(pane, &mv::ui::CShowHtmlView::loadFinished, [&loaded] { ++loaded; });
  QElapsedTimer t;
  t.start();
  while (loaded < 3 && t.elapsed() < 20000) QTest::qWait(50);
  QTest::qWait(500);  // painted
}

}  // namespace

int main(int argc, char* argv[]) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS")) qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
  mv::ui::PrepareWebViews();
  QApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: mv-screenshots <program folder> <output folder>\n");
    return 2;
  }
  const QString program = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
  const QString out = QDir(QString::fromLocal8Bit(argv[2])).absolutePath();
  QDir().mkpath(out);
  QTemporaryDir scratch;
  QDir::setCurrent(scratch.path());
  QDir().mkpath(QStringLiteral("config"));
  QFile::link(program + QStringLiteral("/language"), QStringLiteral("language"));
  QFile::copy(program + QStringLiteral("/skin.sk"), QStringLiteral("skin.sk"));

  mv::ui::SetMessageBoxHook([](const mv::ui::MessageBoxRequest&) { return QMessageBox::Ok; });
  mv::ui::CTesvorClientApp::LoadSkin();

  // The back end of the main window: the version file points the site and
  // the panes at it, and the demo account is logged in.
  QProcess service;
  const QString host = StartService(service, program, scratch.filePath(QStringLiteral("requests.jsonl")));
  if (host.isEmpty()) {
    std::fprintf(stderr, "marevo-service did not start\n");
    return 1;
  }
  {
    mv::service::Release release;
    release.url = {{"site", "{host}"}, {"adURL", "{host}"}};
    QFile version(QStringLiteral("config/version.ini"));
    if (version.open(QIODevice::WriteOnly))
      version.write(QByteArray::fromStdString(mv::service::VersionFileText(release, host.toStdString())));
  }
  mv::net::SetLoginUserName("demo");
  mv::net::SetLoginPassword("demo");
  mv::session::SetUserName("demo");
  mv::session::SetPassword("demo");
  bool ok = true;
  for (const char* code : {"chs", "cht", "eng"}) {
    mv::lang::SetLanguage(code);
    mv::lang::LoadStringTable();
    mv::ui::CTesvorClientApp::ApplyToolkitLanguage(code);
    QFile::remove(QStringLiteral("config/usr.db"));

    {  // As it opens, while the update check runs.
      mv::ui::CLoginDialog dialog({});
      dialog.show();
      ok &= Save(&dialog, QStringLiteral("%1/login_%2.png").arg(out, QLatin1String(code)));
    }
    {  // After a refused log-in, with the back end's text.
      mv::ui::LoginDialogServices s;
      s.makeUpdateCheck = [] { return std::make_unique<EndedCheck>(); };
      s.login = [](const std::string&, std::stop_token) { return 1; };
      s.loginMessage = [code] {
        return std::string(code == std::string("eng") ? "wrong user name or password"
                                                      : code == std::string("cht") ? "用戶名或密碼錯誤" : "用户名或密码错误");
      };
      mv::ui::CLoginDialog dialog(s);
      dialog.show();
      Control<QLineEdit>(&dialog, 1000)->setText(QStringLiteral("demo"));
      Control<QLineEdit>(&dialog, 1001)->setText(QStringLiteral("secret"));
      Control<QCheckBox>(&dialog, 1032)->setChecked(true);
      QTest::qWait(100);
      dialog.OnLogin();
      QElapsedTimer t;
      t.start();
      while (dialog.LoginStatus() == mv::login::kLoginRunning && t.elapsed() < 5000) QTest::qWait(20);
      ok &= Save(&dialog, QStringLiteral("%1/login_failed_%2.png").arg(out, QLatin1String(code)));
    }
    {  // A message box as the program shows them.
      mv::ui::SetMessageBoxHook({});
      const QString path = QStringLiteral("%1/message_%2.png").arg(out, QLatin1String(code));
      QTimer::singleShot(300, [&ok, path] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ok &= box && Save(box, path);
        if (box) box->accept();
      });
      mv::ui::DoMessageBox(QString::fromStdString(mv::lang::Translate("msg_need_update")));
      mv::ui::SetMessageBoxHook([](const mv::ui::MessageBoxRequest&) { return QMessageBox::Ok; });
    }
    // The other boxes of the update: an updater that cannot start, a copy
    // that may not update itself, a start while an update runs.
    for (const char* key : {"msg_update_start_err", "msg_new_version_download", "msg_update_working"}) {
      mv::ui::SetMessageBoxHook({});
      const QString path = QStringLiteral("%1/message_%2_%3.png").arg(out, QLatin1String(key), QLatin1String(code));
      QTimer::singleShot(300, [&ok, path] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ok &= box && Save(box, path);
        if (box) box->accept();
      });
      mv::ui::DoMessageBox(QString::fromStdString(mv::lang::Translate(key)));
      mv::ui::SetMessageBoxHook([](const mv::ui::MessageBoxRequest&) { return QMessageBox::Ok; });
    }
    {  // The main window: idle, connecting, connected, then an automatic run.
      QFile::remove(QStringLiteral("config/config.ini"));
      mv::settings::WriteSetting("auto_ping", "0");
      auto engine = std::make_shared<PictureEngine>();
      mv::ui::MainDialogServices services;
      services.engine = engine;
      services.updaterRunning = [] { return false; };
      mv::ui::CTesvorClientDlg main(services);
      main.show();
      for (const char* entry : kServers) (void)main.Servers().AddServerEntry(entry);
      ok &= Save(&main, QStringLiteral("%1/main_%2.png").arg(out, QLatin1String(code)));
      ClickRow(main, 2);
      main.OnConnectButton();
      engine->Window()->ReportStatus(mv::lang::Translate("str_connecting"));
      QTest::qWait(20);
      ok &= Save(&main, QStringLiteral("%1/main_connecting_%2.png").arg(out, QLatin1String(code)));
      engine->Window()->ReportStatus(mv::lang::Translate("str_connect_ok"));
      engine->Window()->OnConnected("10.8.0.6");
      QTest::qWait(20);
      main.showNormal();
      ok &= Save(&main, QStringLiteral("%1/main_connected_%2.png").arg(out, QLatin1String(code)));
      engine->Window()->OnReconnecting(true);
      QTest::qWait(20);
      main.showNormal();
      ok &= Save(&main, QStringLiteral("%1/main_reconnecting_%2.png").arg(out, QLatin1String(code)));
      engine->Window()->OnDisconnected();
      QTest::qWait(20);
      main.ApplyWorkMode(1, 30, 1, 1, 1);
      ClickRow(main, 0);
      ClickRow(main, 4, Qt::ControlModifier);
      ClickRow(main, 7, Qt::ControlModifier);
      main.OnConnectButton();
      engine->Window()->ReportStatus(mv::lang::Translate("str_connect_ok"));
      engine->Window()->OnConnected("10.8.0.6");
      QTest::qWait(20);
      main.showNormal();
      ok &= Save(&main, QStringLiteral("%1/main_automatic_%2.png").arg(out, QLatin1String(code)));
    }
    {  // Logged in: account fields, panes, and the notice the demo account has waiting.
      const bool loggedIn = mv::net::LoginToServers((host + QStringLiteral("/windows.php")).toStdString()) == 0;
      ok &= loggedIn;
      mv::ui::CTesvorClientDlg main;
      main.show();
      WaitForPanes(&main);
      ok &= Save(&main, QStringLiteral("%1/main_panes_%2.png").arg(out, QLatin1String(code)));
      auto* upkeep = main.findChild<mv::ui::WindowUpkeep*>();
      QElapsedTimer t;
      t.start();
      while (upkeep && !upkeep->notes.Current() && t.elapsed() < 10000) QTest::qWait(50);
      if (CPopWnd* note = upkeep ? upkeep->notes.Current() : nullptr) {
        QTest::qWait(2500);  // its page
        ok &= Save(note, QStringLiteral("%1/popup_%2.png").arg(out, QLatin1String(code)));
      } else {
        ok = false;
        std::printf("FAILED no pop-up note\n");
      }
      main.hide();
    }
    {
      mv::ui::CAboutDlg about;
      about.show();
      ok &= Save(&about, QStringLiteral("%1/about_%2.png").arg(out, QLatin1String(code)));
    }
    {
      mv::ui::CSettingDialog setting({});
      setting.show();
      ok &= Save(&setting, QStringLiteral("%1/setting_%2.png").arg(out, QLatin1String(code)));
    }
    {
      mv::ui::CAdvanceSettingDialog advance({});
      advance.show();
      ok &= Save(&advance, QStringLiteral("%1/advance_setting_%2.png").arg(out, QLatin1String(code)));
    }
  }
  (void)mv::upkeep::WaitForUpkeepWorkers(std::chrono::seconds(10));
  service.terminate();
  service.waitForFinished(3000);
  return ok ? 0 : 1;
}
