// The main window through the real tunnel engine: a log-in at marevo-service
// whose server list names a real OpenVPN server of the tunnel lab, then
// select, connect over UDP and TCP, disconnect and leave, as a user would.
// Run through tests/e2e/tunnel/run_in_lab.sh (root).
#include <QAbstractButton>
#include <QSignalSpy>
#include <QTest>
#include <QAbstractItemView>

#include <clocale>
#include <filesystem>

#include "app/exit_flag.h"
#include "app/language.h"
#include "app/log.h"
#include "app/settings.h"
#include "lab.h"
#include "net/account.h"
#include "test_support.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/workers.h"
#include "ui/dialog_texts.h"
#include "ui/main_dialog.h"
#include "ui/message_box.h"
#include "ui_test_support.h"
#include "unit/net/service_fixture.h"

using namespace mv;
using test::Tr;

namespace {

constexpr int kTcpPort = 1443;

std::string ServiceData(const lab::Lab& lab) {
  return std::string("[service]\nrefuse_message=no\n") + "[account " + lab::kUser + "]\npassword=" + lab::kPassword +
         "\nsrvname=VIP\nsrvtype=vip\nnotifyinterval=0\nservers=lab\n"
         "[server lab]\nregion=英国\nname=lab-1\naddress=" + lab.serverIp +
         "\ndescription=the lab\navailability=1\nload=1\ncapacity=4\nudp_port=1194\ntcp_port=" +
         std::to_string(kTcpPort) + "\n";
}

}  // namespace

class MainWindowLabTest : public QObject {
  Q_OBJECT

 private slots:
  void logInConnectUdpAndTcpThenLeave();
};

void MainWindowLabTest::logInConnectUdpAndTcpThenLeave() {
  const auto lab = lab::Lab::FromEnvironment();
  if (!lab) QSKIP("run through run_in_lab.sh");
  std::setlocale(LC_ALL, "C.UTF-8");
  test::RuntimeFolder runtime;
  qputenv("XDG_RUNTIME_DIR", runtime.Path().toUtf8());

  lab::OpenVpnServer udp(*lab, {});
  QVERIFY2(udp.Ready(), udp.Log().c_str());
  lab::OpenVpnServer tcp(*lab, {"tcp", "tcp-server", kTcpPort, "10.213.2", true});
  QVERIFY2(tcp.Ready(), tcp.Log().c_str());

  // The program folder, as the build lays it out, with its settings.
  const auto folder = lab->dir / "client-mainwin";
  lab::MakeProgramFolder(*lab, MV_BIN_DIR, folder);
  std::filesystem::copy(MV_RES_DIR "/language", folder / "language", std::filesystem::copy_options::recursive);
  std::filesystem::create_directories(folder / "config");
  const auto oldDir = std::filesystem::current_path();
  std::filesystem::current_path(folder);
  lab::WriteText(folder / "config" / "config.ini", "[Setting]\nlanguage=eng\nauto_ping=0\n");
  log::SetLogPath((folder / "err.log").string());
  log::ResetLog();
  lang::SetLanguage("eng");
  lang::LoadStringTable();
  app::ExitPending().store(0);

  // Log in at the stand-in back end, as the log-in dialog does.
  test::ServiceProcess service(ServiceData(*lab));
  net::SetLoginUserName(lab::kUser);
  net::SetLoginPassword(lab::kPassword);
  tunnel::State().userName.Set(lab::kUser);
  tunnel::State().password.Set(lab::kPassword);
  QCOMPARE(net::LoginToServers(service.Url("/windows.php")), 0);

  test::BoxRecorder boxes;
  ui::MainDialogServices services = ui::DefaultMainDialogServices();
  services.updaterRunning = [] { return false; };
  auto dlg = std::make_unique<ui::CTesvorClientDlg>(services);
  QStringList statuses, notes;
  connect(dlg.get(), &ui::CTesvorClientDlg::statusShown, this, [&statuses](const QString& t) { statuses << t; });
  connect(dlg.get(), &ui::CTesvorClientDlg::trayNoteShown, this,
          [&notes](const QString& t, bool hidden) { notes << t + (hidden ? " (hidden)" : ""); });
  dlg->show();
  QCOMPARE(dlg->Servers().RowCount(), 1);
  QCOMPARE(QString::fromStdString(dlg->Servers().Text(0, 0)), QString("lab-1"));

  auto* list = dlg->ServerList();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                    list->visualRect(list->model()->index(0, 0)).center());
  QTRY_COMPARE(dlg->CurrentIndex(), 0);
  auto* button = qobject_cast<QAbstractButton*>(ui::FindControl(dlg.get(), 1019));

  struct Round {
    int radio;
    const char* framedIp;
  };
  for (const Round& round : {Round{1018, "10.213.1.77"}, Round{1051, "10.213.2.77"}}) {
    statuses.clear();
    notes.clear();
    qobject_cast<QAbstractButton*>(ui::FindControl(dlg.get(), round.radio))->click();
    button->click();
    QTRY_VERIFY_WITH_TIMEOUT(statuses.contains(Tr("str_connect_ok")), 30000);
    QTRY_COMPARE(button->text(), Tr("str_disconnected_btn"));
    // The engine's progress in order, ending with the connected text.
    QCOMPARE(statuses.front(), Tr("str_connecting"));
    QCOMPARE(statuses.back(), Tr("str_connect_ok"));
    QCOMPARE(notes, QStringList{"[lab-1]" + Tr("str_connect_ok") + " (hidden)"});
    QCOMPARE(QString::fromStdString(settings::ReadSetting("framedip")), QString(round.framedIp));
    QCOMPARE(QString::fromStdString(settings::ReadSetting("nasip")), QString::fromStdString(lab->serverIp));
    QVERIFY(dlg->Connected());

    notes.clear();
    button->click();
    QTRY_VERIFY_WITH_TIMEOUT(!dlg->Connected() && button->isEnabled(), 30000);
    QTRY_COMPARE(notes, (QStringList{Tr("str_disconnecing"), Tr("str_disconnected")}));
    QCOMPARE(statuses.back(), Tr("str_un_connected"));
    QCOMPARE(button->text(), Tr("str_connect_btn"));
    QVERIFY(dlg->isVisible() && !dlg->isMinimized());
  }

  // Leave: the question, then the session closes.
  QSignalSpy closed(dlg.get(), &ui::CTesvorClientDlg::sessionClosed);
  dlg->RequestExit();
  QCOMPARE(closed.count(), 1);
  QCOMPARE(boxes.Texts().back(), Tr("msg_sure_exit"));
  dlg.reset();
  QVERIFY(tunnel::WaitForWorkers(std::chrono::seconds(30)));
  std::filesystem::current_path(oldDir);
}

QTEST_MAIN(MainWindowLabTest)
#include "main_window_lab_test.moc"
