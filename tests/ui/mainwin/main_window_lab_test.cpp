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

#include "app/session.h"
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

// Port of the lab's TCP OpenVPN server. ServiceData advertises it as tcp_port, and both the test
// and Session start the TCP server on it, so one constant keeps the two in step.
constexpr int kTcpPort = 1443;

// Builds the text the service process serves: one account with the lab user and password whose
// servers key names the single section "lab", addressed at the lab server IP. Session swaps the
// region line by its exact text, so editing "region=英国" here breaks that lookup.
std::string ServiceData(const lab::Lab& lab) {
  return std::string("[service]\nrefuse_message=no\n") + "[account " + lab::kUser + "]\npassword=" + lab::kPassword +
         "\nsrvname=VIP\nsrvtype=vip\nnotifyinterval=0\nservers=lab\n"
         "[server lab]\nregion=英国\nname=lab-1\naddress=" + lab.serverIp +
         "\ndescription=the lab\navailability=1\nload=1\ncapacity=4\nudp_port=1194\ntcp_port=" +
         std::to_string(kTcpPort) + "\n";
}

}  // namespace

// OpenVPN clients in the lab's client namespace (where this runs; other
// labs may run beside it).
int OpenVpnProcesses() {
  // With an error_code, read_symlink reports failure in ec instead of throwing, so a process that
  // exits mid-scan does not abort the count.
  std::error_code ec;
  // The net-namespace link of this process. Only openvpn processes whose link is identical are
  // counted, which keeps other namespaces and other labs out of the count.
  const auto ours = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // comm holds the process name plus a newline, so anything not exactly "openvpn\n" is skipped.
    if (lab::ReadText(entry.path() / "comm") != "openvpn\n") continue;
    // Entries whose namespace link cannot be read are skipped, and so are those whose link differs
    // from ours.
    if (std::filesystem::read_symlink(entry.path() / "ns" / "net", ec) != ours || ec) continue;
    // Only processes whose command line mentions client.ovpn count, which narrows the count to the
    // client configuration.
    if (lab::ReadText(entry.path() / "cmdline").find("client.ovpn") != std::string::npos) ++n;
  }
  return n;
}

// True while marevo0 has an IPv4 address. The redirect silences the error for a missing interface,
// whose output then lacks "inet ".
bool TunnelAddress() { return lab::Shell("ip -4 -o addr show dev marevo0 2>/dev/null").find("inet ") != std::string::npos; }
// One line per route, counted by newlines. The tests compare it with a baseline taken earlier,
// never with a fixed number.
int Routes() { return static_cast<int>(lab::Count(lab::Shell("ip -4 route show table main"), "\n")); }

// Each slot builds its own servers and program folder, and skips unless the lab environment is
// present.
class MainWindowLabTest : public QObject {
  Q_OBJECT

 private slots:
  void logInConnectUdpAndTcpThenLeave();
  void oneTunnelAtATimeAndTheLanguageFollowsIt();
  void leavingWhileConnectingLeavesNothing();
};

void MainWindowLabTest::logInConnectUdpAndTcpThenLeave() {
  const auto lab = lab::Lab::FromEnvironment();
  if (!lab) QSKIP("run through run_in_lab.sh");
  std::setlocale(LC_ALL, "C.UTF-8");
  test::RuntimeFolder runtime;
  // The runtime folder object lives to the end of the test, so the variable points at an existing
  // directory throughout.
  qputenv("XDG_RUNTIME_DIR", runtime.Path().toUtf8());

  lab::OpenVpnServer udp(*lab, {});
  QVERIFY2(udp.Ready(), udp.Log().c_str());
  // The TCP server hands out addresses from 10.213.2, which is why the second round below expects
  // 10.213.2.77.
  lab::OpenVpnServer tcp(*lab, {"tcp", "tcp-server", kTcpPort, "10.213.2", true});
  QVERIFY2(tcp.Ready(), tcp.Log().c_str());

  // The program folder, as the build lays it out, with its settings.
  const auto folder = lab->dir / "client-mainwin";
  lab::MakeProgramFolder(*lab, MV_BIN_DIR, folder);
  std::filesystem::copy(MV_RES_DIR "/language", folder / "language", std::filesystem::copy_options::recursive);
  std::filesystem::create_directories(folder / "config");
  const auto oldDir = std::filesystem::current_path();
  // The working directory becomes the program folder, where config, language and err.log are
  // written; the test restores it at its end.
  std::filesystem::current_path(folder);
  // The config is written before SetLanguage and LoadStringTable run, selecting English and
  // auto_ping=0.
  lab::WriteText(folder / "config" / "config.ini", "[Setting]\nlanguage=eng\nauto_ping=0\n");
  log::SetLogPath((folder / "err.log").string());
  log::ResetLog();
  lang::SetLanguage("eng");
  lang::LoadStringTable();
  // Cleared so the dialog starts with no exit pending; Session's destructor clears it again.
  app::ExitPending().store(0);

  // Log in at the stand-in back end, as the log-in dialog does.
  test::ServiceProcess service(ServiceData(*lab));
  net::SetLoginUserName(lab::kUser);
  net::SetLoginPassword(lab::kPassword);
  mv::session::SetUserName(lab::kUser);
  mv::session::SetPassword(lab::kPassword);
  // 0 means the log-in succeeded, which fills the server list that the dialog reads below.
  QCOMPARE(net::LoginToServers(service.Url("/windows.php")), 0);

  // Records the texts of message boxes; the exit question is checked through it at the end.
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
  // Clicks the centre of row 0 in viewport coordinates, as a user would.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                    list->visualRect(list->model()->index(0, 0)).center());
  QTRY_COMPARE(dlg->CurrentIndex(), 0);
  // Control 1019 is the connect button, whose text toggles between connect and disconnect.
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
    // Up to 30 s, since the real engine has to bring the tunnel up.
    QTRY_VERIFY_WITH_TIMEOUT(statuses.contains(Tr("str_connect_ok")), 30000);
    QTRY_COMPARE(button->text(), Tr("str_disconnected_btn"));
    // The engine's progress in order, ending with the connected text.
    QCOMPARE(statuses.front(), Tr("str_connecting"));
    QCOMPARE(statuses.back(), Tr("str_connect_ok"));
    // Exactly one tray note: the server name in brackets, the connected text, and the hidden flag
    // set.
    QCOMPARE(notes, QStringList{"[lab-1]" + Tr("str_connect_ok") + " (hidden)"});
    // On connect the settings store the framed IP from the server's pool and the server address as
    // nasip.
    QCOMPARE(QString::fromStdString(settings::ReadSetting("framedip")), QString(round.framedIp));
    QCOMPARE(QString::fromStdString(settings::ReadSetting("nasip")), QString::fromStdString(lab->serverIp));
    QVERIFY(dlg->Connected());

    notes.clear();
    button->click();
    // Waits until the dialog is disconnected and the button has become clickable again.
    QTRY_VERIFY_WITH_TIMEOUT(!dlg->Connected() && button->isEnabled(), 30000);
    QTRY_COMPARE(notes, (QStringList{Tr("str_disconnecing"), Tr("str_disconnected")}));
    QCOMPARE(statuses.back(), Tr("str_un_connected"));
    QCOMPARE(button->text(), Tr("str_connect_btn"));
    // A disconnect leaves the window shown and not minimised.
    QVERIFY(dlg->isVisible() && !dlg->isMinimized());
  }

  // Leave: the question, then the session closes.
  QSignalSpy closed(dlg.get(), &ui::CTesvorClientDlg::sessionClosed);
  dlg->RequestExit();
  // The question is answered and sessionClosed fires before RequestExit returns, so the count is
  // already 1.
  QCOMPARE(closed.count(), 1);
  QCOMPARE(boxes.Texts().back(), Tr("msg_sure_exit"));
  dlg.reset();
  // The dialog is destroyed first, then the tunnel workers get up to 30 s to finish; false means
  // they did not.
  QVERIFY(tunnel::WaitForWorkers(std::chrono::seconds(30)));
  std::filesystem::current_path(oldDir);
}

namespace {

// The window of a logged-in session at the stand-in back end, over the lab's
// servers, in a program folder of its own.
struct Session {
  // Repeats the setup of the first test. Members start in declaration order, so the runtime folder
  // exists before the servers and the dialog comes last. Failures are gathered in ok for the test
  // to check.
  explicit Session(const lab::Lab& lab, const std::string& region, const std::string& name)
      : udp(lab, {}), tcp(lab, {"tcp", "tcp-server", kTcpPort, "10.213.2", true}) {
    std::setlocale(LC_ALL, "C.UTF-8");
    qputenv("XDG_RUNTIME_DIR", runtime.Path().toUtf8());
    folder = lab.dir / name;
    lab::MakeProgramFolder(lab, MV_BIN_DIR, folder);
    std::filesystem::copy(MV_RES_DIR "/language", folder / "language", std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(folder / "config");
    oldDir = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    lab::WriteText(folder / "config" / "config.ini", "[Setting]\nlanguage=eng\nauto_ping=0\n");
    log::SetLogPath((folder / "err.log").string());
    log::ResetLog();
    lang::SetLanguage("eng");
    lang::LoadStringTable();
    app::ExitPending().store(0);
    std::string data = ServiceData(lab);
    // Replaces the region by its exact text. If it were missing, find would return npos and
    // replace would throw out_of_range.
    data.replace(data.find("region=英国"), std::string("region=英国").size(), "region=" + region);
    service = std::make_unique<test::ServiceProcess>(data);
    net::SetLoginUserName(lab::kUser);
    net::SetLoginPassword(lab::kPassword);
    mv::session::SetLogin(lab::kUser, lab::kPassword);
    ok = udp.Ready() && tcp.Ready() && net::LoginToServers(service->Url("/windows.php")) == 0;
    ui::MainDialogServices services = ui::DefaultMainDialogServices();
    services.updaterRunning = [] { return false; };
    dlg = std::make_unique<ui::CTesvorClientDlg>(services);
    // The lambda captures this without a context object; the destructor resets dlg first, so it
    // cannot fire into a destroyed Session.
    QObject::connect(dlg.get(), &ui::CTesvorClientDlg::statusShown, [this](const QString& t) { statuses << t; });
    dlg->show();
  }
  // Tears down in this order: dialog, wait for workers, clear the exit flag, restore the working
  // directory. The members then go in reverse order: boxes, service, servers, runtime.
  ~Session() {
    dlg.reset();
    (void)tunnel::WaitForWorkers(std::chrono::seconds(30));
    app::ExitPending().store(0);
    std::filesystem::current_path(oldDir);
  }
  QAbstractItemView* List() const { return dlg->ServerList(); }
  QAbstractButton* Button() const { return qobject_cast<QAbstractButton*>(ui::FindControl(dlg.get(), 1019)); }
  // Reads the "text" property of a control by id, or an empty string if the control is absent.
  QString Text(int id) const {
    auto* w = ui::FindControl(dlg.get(), id);
    return w ? w->property("text").toString() : QString();
  }
  QPoint Row(int row) const { return List()->visualRect(List()->model()->index(row, 0)).center(); }

  test::RuntimeFolder runtime;
  lab::OpenVpnServer udp, tcp;
  std::filesystem::path folder, oldDir;
  std::unique_ptr<test::ServiceProcess> service;
  test::BoxRecorder boxes;
  std::unique_ptr<ui::CTesvorClientDlg> dlg;
  QStringList statuses;
  bool ok = false;
};

// Switches language and table, reads the key, then restores the previous language and reloads, so
// the expected text comes from another language while global state is left unchanged.
QString TrIn(const std::string& code, const char* key) {
  const std::string before = lang::CurrentLanguage();
  lang::SetLanguage(code);
  lang::LoadStringTable();
  const QString text = Tr(key);
  lang::SetLanguage(before);
  lang::LoadStringTable();
  return text;
}

}  // namespace

// Clicks on the connected server and a switch of language neither start a
// second tunnel nor make the window say what is not so.
void MainWindowLabTest::oneTunnelAtATimeAndTheLanguageFollowsIt() {
  const auto lab = lab::Lab::FromEnvironment();
  if (!lab) QSKIP("run through run_in_lab.sh");
  Session s(*lab, "英国", "client-one-tunnel");
  QVERIFY(s.ok);
  QTest::mouseClick(s.List()->viewport(), Qt::LeftButton, Qt::NoModifier, s.Row(0));
  QTRY_COMPARE(s.dlg->CurrentIndex(), 0);
  qobject_cast<QAbstractButton*>(ui::FindControl(s.dlg.get(), 1018))->click();
  s.Button()->click();
  QTRY_VERIFY_WITH_TIMEOUT(s.dlg->Connected(), 30000);
  // Exactly one client openvpn process in this namespace.
  QCOMPARE(OpenVpnProcesses(), 1);

  // A double click and a click on the connected row: nothing.
  QTest::mouseDClick(s.List()->viewport(), Qt::LeftButton, Qt::NoModifier, s.Row(0));
  QTest::mouseClick(s.List()->viewport(), Qt::LeftButton, Qt::NoModifier, s.Row(0));
  // The wait gives a wrongly started second client time to appear before counting.
  QTest::qWait(1500);
  QCOMPARE(OpenVpnProcesses(), 1);
  // Control 1029 shows the status text and 1030 the server name.
  QCOMPARE(s.Text(1029), Tr("str_connect_ok"));
  QVERIFY(s.dlg->Connected());

  // The language while connected: the button still disconnects, the status
  // still says connected, in the new words.
  s.dlg->ApplyLanguage("chs");
  QCOMPARE(s.Button()->text(), TrIn("chs", "str_disconnected_btn"));
  QCOMPARE(s.Text(1029), TrIn("chs", "str_connect_ok"));
  QCOMPARE(s.Text(1030), QString("lab-1"));
  s.dlg->ApplyLanguage("eng");
  s.Button()->click();
  QTRY_VERIFY_WITH_TIMEOUT(!s.dlg->Connected() && s.Button()->isEnabled(), 30000);
  QCOMPARE(OpenVpnProcesses(), 0);

  // During an automatic run the button stops it, in any language.
  s.dlg->ApplyWorkMode(1, 60, 1, 1, 0);
  QTest::mouseClick(s.List()->viewport(), Qt::LeftButton, Qt::NoModifier, s.Row(0));
  s.Button()->click();
  QVERIFY(s.dlg->AutoSwitchActive());
  QTRY_VERIFY_WITH_TIMEOUT(s.dlg->Connected(), 30000);
  s.dlg->ApplyLanguage("cht");
  QCOMPARE(s.Button()->text(), TrIn("cht", "str_stop_btn"));
  QCOMPARE(s.Text(1029), TrIn("cht", "str_connect_ok"));
  QVERIFY(s.dlg->AutoSwitchActive());
  s.dlg->ApplyLanguage("eng");
  s.Button()->click();
  QTRY_VERIFY_WITH_TIMEOUT(!s.dlg->Connected() && s.Button()->isEnabled(), 30000);
  QCOMPARE(s.Button()->text(), Tr("str_start_btn"));
  QCOMPARE(OpenVpnProcesses(), 0);
}

// Leaving while the tunnel still comes up (a server that does not answer
// keeps it there): nothing of it is left once the window has gone.
void MainWindowLabTest::leavingWhileConnectingLeavesNothing() {
  const auto lab = lab::Lab::FromEnvironment();
  if (!lab) QSKIP("run through run_in_lab.sh");
  // The baseline is taken before Session starts anything.
  const int routesBefore = Routes();
  // Hong Kong offers the routes of mode 1 first: the table goes in before
  // the tunnel, and must go again.
  Session s(*lab, "香港", "client-leave-connecting");
  QVERIFY(s.ok);
  std::string error;
  // The UDP server stops answering, which keeps the tunnel in the connecting phase.
  QVERIFY2(s.udp.CutOff(&error), error.c_str());
  QTest::mouseClick(s.List()->viewport(), Qt::LeftButton, Qt::NoModifier, s.Row(0));
  QTRY_COMPARE(s.dlg->CurrentIndex(), 0);
  qobject_cast<QAbstractButton*>(ui::FindControl(s.dlg.get(), 1018))->click();
  s.Button()->click();
  QTRY_VERIFY_WITH_TIMEOUT(OpenVpnProcesses() == 1, 10000);
  QCOMPARE(s.dlg->Phase(), ui::TunnelPhase::kConnecting);
  // More than 100 routes above the baseline shows the region's route table went in before the
  // tunnel came up.
  QTRY_VERIFY_WITH_TIMEOUT(Routes() > routesBefore + 100, 10000);

  QSignalSpy closed(s.dlg.get(), &ui::CTesvorClientDlg::sessionClosed);
  // Closing while connecting shows msg_node_linked and hides the window at once; sessionClosed
  // follows within 20 s.
  s.dlg->close();
  QCOMPARE(s.boxes.Texts().back(), Tr("msg_node_linked"));
  QVERIFY(!s.dlg->isVisible());
  QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 20000);
  QVERIFY(tunnel::WaitForWorkers(std::chrono::seconds(30)));
  QCOMPARE(OpenVpnProcesses(), 0);
  QVERIFY(!TunnelAddress());
  // The routes added while connecting must all be removed, bringing the count back to the
  // baseline.
  QTRY_COMPARE_WITH_TIMEOUT(Routes(), routesBefore, 20000);
}

// Creates the application and runs each slot in turn; the moc include is needed because Q_OBJECT
// sits in this cpp.
QTEST_MAIN(MainWindowLabTest)
#include "main_window_lab_test.moc"
