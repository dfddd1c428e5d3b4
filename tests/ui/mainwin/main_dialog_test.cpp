// The main window's connection control against a scripted tunnel engine,
// offscreen: refusals, button texts and enable states, automatic runs,
// leaving, the language commands, and how worker reports arrive.
#include <QAbstractButton>
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QRegularExpression>
#include <QAbstractItemView>
#include <QTemporaryDir>
#include <QToolButton>
#include <QMenu>
#include <QApplication>
#include <csignal>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "app/session.h"
#include "app/exit_flag.h"
#include "app/language.h"
#include "fake_engine.h"
#include "login/credentials.h"
#include "net/account.h"
#include "platform/spawn.h"
#include "test_support.h"
#include "ui/dialog_texts.h"
#include "platform/icmp.h"
#include "servers/latency.h"
#include "servers/server_record.h"
#include "ui/about_dialog.h"
#include "ui/html_view.h"
#include "ui/main_dialog.h"
#include "ui/setting_dialog.h"
#include "ui/window_upkeep.h"
#include "upkeep/session_upkeep.h"
#include "skin_pixels.h"
#include "ui_test_support.h"

using namespace mv;

namespace {

QString Text(QWidget* window, int id) { return ui::ControlText(ui::FindControl(window, id)); }
bool Enabled(QWidget* window, int id) { return ui::FindControl(window, id)->isEnabled(); }

// Six servers as the log-in answer sends them; row 3 is somewhere without a
// region of its own, row 4 is not in use.
constexpr const char* kEntries[] = {
    "a,香港|n,hk-1|i,127.0.0.11|d,desc|s,1|c,1|m,4|u,1194|t,443",
    "a,日本|n,jp-1|i,127.0.0.12|d,desc|s,1|c,1|m,4|u,1194|t,443",
    "a,美国|n,us-1|i,127.0.0.13|d,desc|s,1|c,1|m,4|u,1194|t,443",
    "a,火星|n,odd-1|i,127.0.0.14|d,desc|s,1|c,1|m,4|u,1194|t,443",
    "a,韩国|n,off-1|i,127.0.0.15|d,desc|s,-1|c,1|m,4|u,1194|t,443",
    "a,韩国|n,kr-1|i,127.0.0.16|d,desc|s,1|c,1|m,4|u,1194|t,443",
};

// An ICMP prober whose runs end when the test lets them: each run waits,
// then reports every server as answered in 10 ms.
class GateProber {
 public:
  ui::LatencyTest::ProberFactory Factory() {
    return [state = state_]() -> std::unique_ptr<platform::IcmpProber> { return std::make_unique<GatedRun>(state); };
  }
  // Lets the runs waiting now, and every later one, end.
  void Open() {
    {
      std::lock_guard lock(state_->mutex);
      state_->open = true;
    }
    state_->cv.notify_all();
  }
  int Runs() const { return state_->runs.load(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> runs{0};
  };
  struct GatedRun final : platform::IcmpProber {
    explicit GatedRun(std::shared_ptr<State> s) : state(std::move(s)) {}
    int Run(std::span<const std::uint32_t> targets, const platform::EchoOptions& options,
            const std::function<void(std::size_t, const platform::EchoChain&)>& onDone) override {
      ++state->runs;
      {
        std::unique_lock lock(state->mutex);
        state->cv.wait(lock, [this] { return state->open || cancelled; });
        if (cancelled) return 0;
      }
      for (std::size_t i = 0; i < targets.size(); ++i) {
        platform::EchoChain chain;
        chain.address = targets[i];
        chain.roundTripsUs.assign(static_cast<std::size_t>(std::max(options.tries, 1)), 10000u);
        onDone(i, chain);
      }
      return 0;
    }
    void Cancel() override {
      {
        std::lock_guard lock(state->mutex);
        cancelled = true;
      }
      state->cv.notify_all();
    }
    std::shared_ptr<State> state;
    bool cancelled = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A program folder, a scripted engine and the window over them, shown.
struct Fixture {
  explicit Fixture(const char* settings = "", const char* language = "eng", bool versionFile = true,
                   const std::string& loginAnswer = "")
      : folder(language) {
    const bool autoPingGiven = std::string(settings).find("auto_ping=") != std::string::npos;
    test::WriteBytes("config/config.ini", std::string("[Setting]\nlanguage=") + language + "\n" +
                                              (autoPingGiven ? "" : "auto_ping=0\n") + settings);
    // The log-in's update check leaves the version file (the built-in addresses here).
    if (versionFile) test::WriteBytes("config/version.ini", "[URL]\n");
    net::SetLoginAnswer(loginAnswer);
    net::SetLoginAccepted(!loginAnswer.empty());
    app::ExitPending().store(0);
    session::SetConnectionType(0);  // a new session remembers no type
    ui::MainDialogServices services;
    services.engine = engine;
    services.updaterRunning = [] { return false; };
    services.makeProber = prober.Factory();
    services.latencyMinimumMs = 0;
    dlg = std::make_unique<ui::CTesvorClientDlg>(services);
    dlg->show();
    // The session upkeep's first request (to no back end here) has ended
    // and logged its failure before the test begins.
    QVERIFY(upkeep::WaitForUpkeepWorkers(std::chrono::seconds(10)));
    if (loginAnswer.empty())
      for (const char* entry : kEntries) QVERIFY(dlg->Servers().AddServerEntry(entry));
  }

  QWidget* W() const { return dlg.get(); }
  QAbstractItemView* List() const { return dlg->ServerList(); }

  void Click(int row, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    const QRect rect = List()->visualRect(List()->model()->index(row, 0));
    QTest::mouseClick(List()->viewport(), Qt::LeftButton, mods, rect.center());
    QCoreApplication::processEvents();
  }
  void DoubleClick(int row) {
    const QRect rect = List()->visualRect(List()->model()->index(row, 0));
    QTest::mouseDClick(List()->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    QCoreApplication::processEvents();
  }
  void ClickEmpty() {
    QTest::mouseClick(List()->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(5, List()->viewport()->height() - 5));
    QCoreApplication::processEvents();
  }
  void PressConnect() { qobject_cast<QAbstractButton*>(ui::FindControl(W(), 1019))->click(); }
  void ChooseType(int id) { qobject_cast<QAbstractButton*>(ui::FindControl(W(), id))->click(); }
  // Lets queued reports reach the window.
  static void Settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }

  ui::WindowUpkeep* Upkeep() const { return dlg->findChild<ui::WindowUpkeep*>(); }

  test::ProgramFolder folder;
  test::BoxRecorder boxes;
  GateProber prober;
  std::shared_ptr<test::FakeEngine> engine = std::make_shared<test::FakeEngine>();
  std::unique_ptr<ui::CTesvorClientDlg> dlg;
};

std::vector<std::string> Servers(const test::FakeEngine& e) {
  std::vector<std::string> out;
  for (const auto& c : e.connects) out.push_back(c.serverAddress);
  return out;
}

}  // namespace

class MainDialogTest : public QObject {
  Q_OBJECT

 private slots:
  void startShowsIdleTexts();
  void connectRefusals_data();
  void connectRefusals();
  void manualConnectAndDisconnect();
  void connectCarriesTheTunnelSettings_data();
  void connectCarriesTheTunnelSettings();
  void aDropIsShownAndTheButtonStillDisconnects_data();
  void aDropIsShownAndTheButtonStillDisconnects();
  void failedConnectKeepsOpenVpnOffForFreeAccounts_data();
  void failedConnectKeepsOpenVpnOffForFreeAccounts();
  void clickOnEmptySpaceForgetsTheServer();
  void keyboardPicksAndConnects();
  void automaticRunOverTwoRows_data();
  void automaticRunOverTwoRows();
  void automaticRunWithFailingServer_data();
  void automaticRunWithFailingServer();
  void automaticRunStopsAtUnusedServer();
  void automaticRunWithoutSelectionDoesNothing();
  void doubleClickInAutomaticModeDoesNothing();
  void oneTunnelAtATime_data();
  void oneTunnelAtATime();
  void leavingWhileConnectingGivesTheConnectUp();
  void workerReportsArriveInOrderAndNeverWait();
  void reportsAfterTheWindowIsGoneAreDropped();
  void leavingWhileConnectedEndsAfterDisconnect();
  void leavingEndsARunningLatencyTest();
  void leavingWhenIdleSavesTheSession();
  void leavingCanBeCancelled();
  void languageCommands_data();
  void languageCommands();
  void updaterRunningRefusesTheWindow();
  void onlyTheUpdaterOfThisFolderCounts_data();
  void onlyTheUpdaterOfThisFolderCounts();
  void withoutTrayTheWindowIsMinimisedNotHidden();
  void everyControlHasAnAccessibleName();
  void tipsKeepTheirColoursUnderTheSkin();
  void startWithoutVersionFileSaysSo();
  void accountValuesAreText();
  void largeSwitchIntervalStillSwitches();
  void withoutTrayTheWindowMenuCarriesTheCommands();
  void latencyTestOnOpening();
  void latencyTestEndingWhileConnected();
  void latencyRunAfterRefreshOnlyWhenNoneRuns();
  void userInfoReleaseDecidedByTheWindow_data();
  void userInfoReleaseDecidedByTheWindow();
};

namespace {

// The log-in answer with the six servers.
std::string LoginAnswerWithServers() {
  std::string answer = "yes|ok|0username,kim|srvtype,vip|expiration,2030-01-01_";
  for (std::size_t i = 0; i < std::size(kEntries); ++i) answer += (i ? ";" : "") + std::string(kEntries[i]);
  return answer;
}

}  // namespace

void MainDialogTest::startShowsIdleTexts() {
  Fixture f;
  QCOMPARE(Text(f.W(), 1029), test::Tr("str_un_connected"));
  QCOMPARE(Text(f.W(), 1030), test::Tr("str_no"));
  QCOMPARE(Text(f.W(), 1019), test::Tr("str_connect_btn"));
  QCOMPARE(f.dlg->windowTitle(), QString::fromStdString(lang::LookupIds("IDD_TESVORCLIENT_DIALOG")) + " 1.1.2.1231");
  // No remembered type: PPTP with its tip.
  QCOMPARE(f.dlg->SelectedType(), 1);
  QVERIFY(qobject_cast<QAbstractButton*>(ui::FindControl(f.W(), 1016))->isChecked());
  QCOMPARE(Text(f.W(), 1037), test::Tr("str_con_type_tip_0"));
  // The six routing choices with the first tip.
  auto* combo = qobject_cast<QComboBox*>(ui::FindControl(f.W(), 1034));
  QCOMPARE(combo->count(), 6);
  QCOMPARE(Text(f.W(), 1036), test::Tr("str_pip_tip_0"));
  // Enter and Escape do not close it.
  QTest::keyClick(f.W(), Qt::Key_Escape);
  QTest::keyClick(f.W(), Qt::Key_Return);
  QVERIFY(f.dlg->isVisible());
  // The started balloon asked for (no tray offscreen: no icon).
  QVERIFY(!f.dlg->Tray().Enabled());
}

void MainDialogTest::connectRefusals_data() {
  QTest::addColumn<int>("row");  // -1: none chosen
  QTest::addColumn<QString>("box");
  QTest::newRow("no server") << -1 << "msg_choose_server";
  QTest::newRow("server not in use") << 4 << "msg_server_unused";
}

void MainDialogTest::connectRefusals() {
  QFETCH(int, row);
  QFETCH(QString, box);
  Fixture f;
  if (row >= 0) f.Click(row);
  f.PressConnect();
  QVERIFY(f.engine->connects.empty());
  QCOMPARE(f.boxes.Texts(), box.isEmpty() ? QStringList{} : QStringList{test::Tr(box.toUtf8().constData())});
  if (!box.isEmpty()) QCOMPARE(f.boxes.boxes.front().caption, test::Tr("msg_title"));
  // Still idle.
  QVERIFY(Enabled(f.W(), 1019));
  QVERIFY(Enabled(f.W(), 1015));
  QCOMPARE(Text(f.W(), 1019), test::Tr("str_connect_btn"));
}

void MainDialogTest::manualConnectAndDisconnect() {
  Fixture f;
  f.Click(1);  // jp-1, region 日本: three choices, the second chosen
  QCOMPARE(f.dlg->CurrentIndex(), 1);
  QCOMPARE(Text(f.W(), 1030), QString("jp-1"));
  auto* combo = qobject_cast<QComboBox*>(ui::FindControl(f.W(), 1034));
  QCOMPARE(combo->count(), 3);
  QCOMPARE(combo->currentText(), test::Tr("str_pip_1"));
  combo->setCurrentIndex(2);  // str_pip_2: routes of the region
  f.ChooseType(1018);
  QCOMPARE(Text(f.W(), 1037), test::Tr("str_con_type_tip_2"));

  f.PressConnect();
  QCOMPARE(f.engine->connects.size(), size_t{1});
  const auto& c = f.engine->connects.front();
  QCOMPARE(c.connectionType, 4);
  QCOMPARE(c.serverAddress, std::string("127.0.0.12"));
  QCOMPARE(c.serverPort, std::string("1194"));
  QCOMPARE(c.serverRegion, std::string("日本"));
  QCOMPARE(c.routeMode, 2);
  QVERIFY(!Enabled(f.W(), 1019));
  QVERIFY(!Enabled(f.W(), 1021));
  QVERIFY(!Enabled(f.W(), 1015));
  QCOMPARE(Text(f.W(), 1029), test::Tr("str_connecting"));

  f.engine->ReportConnected();
  f.Settle();
  QVERIFY(Enabled(f.W(), 1019));
  for (int id : {1016, 1017, 1018, 1051, 1021, 1034}) QVERIFY2(!Enabled(f.W(), id), qPrintable(QString::number(id)));
  QCOMPARE(Text(f.W(), 1019), test::Tr("str_disconnected_btn"));
  QCOMPARE(settings::ReadSetting("nasip"), std::string("127.0.0.12"));
  QCOMPARE(settings::ReadSetting("framedip"), std::string("10.8.0.6"));

  f.PressConnect();  // disconnect: the OpenVPN stop
  QCOMPARE(f.engine->disconnects, std::vector<int>{4});
  QVERIFY(!Enabled(f.W(), 1019));
  f.engine->ReportDisconnected();
  f.Settle();
  for (int id : {1019, 1016, 1017, 1018, 1051, 1021, 1015, 1034})
    QVERIFY2(Enabled(f.W(), id), qPrintable(QString::number(id)));
  QCOMPARE(Text(f.W(), 1019), test::Tr("str_connect_btn"));
  QCOMPARE(Text(f.W(), 1029), test::Tr("str_un_connected"));

  // A server of another region: one routing choice, no region name.
  f.Click(3);
  QCOMPARE(qobject_cast<QComboBox*>(ui::FindControl(f.W(), 1034))->count(), 1);
  f.PressConnect();
  QCOMPARE(f.engine->connects.back().serverRegion, std::string());
  QCOMPARE(f.engine->connects.back().routeMode, 0);
  f.engine->ReportFailed("no");
  f.Settle();
  f.Click(1);

  // TCP takes the other port; a dial-up type none.
  f.ChooseType(1051);
  f.PressConnect();
  QCOMPARE(f.engine->connects.back().serverPort, std::string("443"));
  f.engine->ReportFailed("no");
  f.Settle();
  f.ChooseType(1017);
  f.PressConnect();
  QCOMPARE(f.engine->connects.back().connectionType, 3);
  QCOMPARE(f.engine->connects.back().serverPort, std::string());
}

void MainDialogTest::connectCarriesTheTunnelSettings_data() {
  QTest::addColumn<QByteArray>("config");
  QTest::addColumn<int>("radio");
  QTest::addColumn<bool>("reconnect");
  QTest::addColumn<int>("interval");
  QTest::addColumn<bool>("guard");
  QTest::addColumn<bool>("lan");
  QTest::newRow("OpenVPN by default") << QByteArray() << 1018 << true << 5 << true << true;
  QTest::newRow("dial-up by default") << QByteArray() << 1016 << true << 5 << false << true;
  QTest::newRow("as the file says")
      << QByteArray("auto_reconnect=0\nreconnect_interval=90\nleak_protect=0\nallow_lan=0\n") << 1051 << false << 90
      << false << false;
  QTest::newRow("dial-up asked for") << QByteArray("leak_protect_dialup=1\nreconnect_interval=99999\n") << 1017 << true
                                     << 5 << true << true;
}

void MainDialogTest::connectCarriesTheTunnelSettings() {
  QFETCH(QByteArray, config);
  QFETCH(int, radio);
  QFETCH(bool, reconnect);
  QFETCH(int, interval);
  QFETCH(bool, guard);
  QFETCH(bool, lan);
  Fixture f(config.constData());
  f.Click(1);
  f.ChooseType(radio);
  f.PressConnect();
  QCOMPARE(f.engine->connects.size(), size_t{1});
  const auto& c = f.engine->connects.front();
  QCOMPARE(c.reconnect, reconnect);
  QCOMPARE(c.reconnectInterval, interval);
  QCOMPARE(c.guard, std::optional<bool>(guard));
  QCOMPARE(c.allowLan, lan);
}

void MainDialogTest::aDropIsShownAndTheButtonStillDisconnects_data() {
  QTest::addColumn<bool>("automatic");
  QTest::newRow("coming back") << true;
  QTest::newRow("held") << false;
}

// The window never says "connected" while the tunnel carries nothing: a
// drop is shown with a text of its own and one note, the button takes the
// tunnel down as while it is up, and the way back says so without a second
// note.
void MainDialogTest::aDropIsShownAndTheButtonStillDisconnects() {
  QFETCH(bool, automatic);
  Fixture f;
  QSignalSpy notes(f.dlg.get(), &ui::CTesvorClientDlg::trayNoteShown);
  f.Click(1);
  f.ChooseType(1018);
  f.PressConnect();
  f.engine->ReportConnected();
  f.Settle();
  const int afterUp = notes.count();
  const QString dropped = test::Tr(automatic ? "str_reconnecting" : "str_link_held");

  f.engine->ReportReconnecting(automatic);
  f.engine->ReportReconnecting(automatic);  // a second try of the same episode
  f.Settle();
  QVERIFY(f.dlg->Phase() == ui::TunnelPhase::kReconnecting);
  QVERIFY(!f.dlg->Connected());
  QCOMPARE(Text(f.W(), 1029), dropped);
  QCOMPARE(notes.count(), afterUp + 1);
  QCOMPARE(notes.back().at(0).toString(), dropped);
  QCOMPARE(notes.back().at(1).toBool(), false);  // the window is not hidden for it
  QVERIFY(Enabled(f.W(), 1019));
  QCOMPARE(Text(f.W(), 1019), test::Tr("str_disconnected_btn"));
  QVERIFY(!Enabled(f.W(), 1015));

  if (automatic) {
    f.engine->ReportConnected();
    f.Settle();
    QVERIFY(f.dlg->Connected());
    QCOMPARE(Text(f.W(), 1029), test::Tr("str_connect_ok"));
    QCOMPARE(notes.count(), afterUp + 1);
    f.engine->ReportReconnecting(true);
    f.Settle();
    QCOMPARE(notes.count(), afterUp + 2);  // a new episode, a new note
  }
  f.PressConnect();
  QCOMPARE(f.engine->disconnects, std::vector<int>{4});
  QVERIFY(!Enabled(f.W(), 1019));
  f.engine->ReportDisconnected();
  f.Settle();
  QVERIFY(f.dlg->Phase() == ui::TunnelPhase::kIdle);
  QCOMPARE(Text(f.W(), 1029), test::Tr("str_un_connected"));
  QCOMPARE(Text(f.W(), 1019), test::Tr("str_connect_btn"));
}

void MainDialogTest::failedConnectKeepsOpenVpnOffForFreeAccounts_data() {
  QTest::addColumn<QString>("account");
  QTest::newRow("free") << "free";
  QTest::newRow("vip") << "vip";
}

void MainDialogTest::failedConnectKeepsOpenVpnOffForFreeAccounts() {
  QFETCH(QString, account);
  Fixture f;
  f.dlg->SetAccountType(account.toStdString());
  f.Click(0);
  f.PressConnect();
  f.engine->ReportFailed("Error 800");
  f.Settle();
  QCOMPARE(Text(f.W(), 1029), QString("Error 800"));
  QCOMPARE(Text(f.W(), 1019), test::Tr("str_connect_btn"));
  const bool openVpn = account != "free";
  QCOMPARE(Enabled(f.W(), 1018), openVpn);
  QCOMPARE(Enabled(f.W(), 1051), openVpn);
  QVERIFY(Enabled(f.W(), 1016) && Enabled(f.W(), 1017) && Enabled(f.W(), 1015) && Enabled(f.W(), 1021));
}

void MainDialogTest::clickOnEmptySpaceForgetsTheServer() {
  Fixture f;
  f.Click(5);
  QCOMPARE(f.dlg->CurrentIndex(), 5);
  f.ClickEmpty();
  QCOMPARE(f.dlg->CurrentIndex(), -1);
  QCOMPARE(Text(f.W(), 1030), test::Tr("str_no"));
  QCOMPARE(qobject_cast<QComboBox*>(ui::FindControl(f.W(), 1034))->count(), 6);
  QVERIFY(f.List()->selectionModel()->selectedRows().isEmpty());
}

void MainDialogTest::keyboardPicksAndConnects() {
  Fixture f;
  // The list taking the focus (and with it a first row) picks nothing.
  f.dlg->activateWindow();
  f.List()->setFocus();
  f.List()->setCurrentIndex(f.List()->model()->index(0, 0));
  QCoreApplication::processEvents();
  QCOMPARE(f.dlg->CurrentIndex(), -1);
  QTest::keyClick(f.List(), Qt::Key_Down);
  QTest::keyClick(f.List(), Qt::Key_Down);
  QCOMPARE(f.dlg->CurrentIndex(), 2);
  QCOMPARE(Text(f.W(), 1030), QString("us-1"));
  QTest::keyClick(f.List(), Qt::Key_Return);
  QCOMPARE(f.engine->connects.size(), size_t{1});
  QCOMPARE(f.engine->connects.front().serverAddress, std::string("127.0.0.13"));
  QVERIFY(f.dlg->isVisible());
}

void MainDialogTest::automaticRunOverTwoRows_data() {
  QTest::addColumn<int>("loop");
  QTest::addColumn<QStringList>("servers");
  QTest::newRow("loop") << 1 << QStringList{"127.0.0.13", "127.0.0.16", "127.0.0.13", "127.0.0.16"};
  QTest::newRow("once") << 0 << QStringList{"127.0.0.13", "127.0.0.16"};
}

void MainDialogTest::automaticRunOverTwoRows() {
  QFETCH(int, loop);
  QFETCH(QStringList, servers);
  Fixture f(loop ? "workmodel=1\nswitch_interval=7\nloop_connect=1\n" : "workmodel=1\nswitch_interval=7\n");
  QCOMPARE(Text(f.W(), 1019), test::Tr("str_start_btn"));
  f.Click(2);
  f.Click(5, Qt::ControlModifier);
  QCOMPARE(f.List()->selectionModel()->selectedRows().size(), 2);
  f.PressConnect();
  QVERIFY(f.dlg->AutoSwitchActive());
  QCOMPARE(Text(f.W(), 1019), test::Tr("str_stop_btn"));
  // Connected for the interval, then the timer's disconnect moves on.
  for (int i = 0; i < 3 && f.dlg->AutoSwitchActive(); ++i) {
    f.engine->ReportConnected();
    f.Settle();
    QCOMPARE(Text(f.W(), 1019), test::Tr("str_stop_btn"));
    QVERIFY(f.dlg->SwitchTimer().isActive());
    QCOMPARE(f.dlg->SwitchTimer().interval(), 7000);
    f.dlg->Disconnect();  // what timer 1031 does
    f.engine->ReportDisconnected();
    f.Settle();
  }
  QStringList got;
  for (const auto& s : Servers(*f.engine)) got << QString::fromStdString(s);
  QCOMPARE(got, servers);
  QCOMPARE(f.dlg->AutoSwitchActive(), loop == 1);
  if (!loop) QCOMPARE(Text(f.W(), 1019), test::Tr("str_start_btn"));
  // The run's first log line (the session upkeep's request to the absent
  // back end may have logged its failure before it).
  auto lines = test::LogLines(f.folder.Path("err.log").toStdString());
  while (!lines.empty() && lines.front().rfind("XJ", 0) != 0) lines.erase(lines.begin());
  QVERIFY(!lines.empty());
  QVERIFY(QString::fromStdString(lines.front()).startsWith("XJ连接失败: 路由类型:"));
  QVERIFY(QString::fromStdString(lines.front()).endsWith("连接方式:PPTP"));

  // Stopping a running loop disconnects; the text comes back with the outcome.
  if (loop) {
    f.engine->ReportConnected();
    f.Settle();
    f.PressConnect();
    QVERIFY(!f.dlg->AutoSwitchActive());
    QCOMPARE(f.engine->disconnects.size(), size_t{4});
    f.engine->ReportDisconnected();
    f.Settle();
    QCOMPARE(Text(f.W(), 1019), test::Tr("str_start_btn"));
    QCOMPARE(f.engine->connects.size(), size_t{4});
  }
}

void MainDialogTest::automaticRunWithFailingServer_data() {
  QTest::addColumn<int>("skip");
  QTest::newRow("skip") << 1;
  QTest::newRow("stop") << 0;
}

void MainDialogTest::automaticRunWithFailingServer() {
  QFETCH(int, skip);
  Fixture f(skip ? "workmodel=1\nskip_onfailed=1\n" : "workmodel=1\nskip_onfailed=0\n");
  f.Click(0);
  f.Click(1, Qt::ControlModifier);
  f.PressConnect();
  f.engine->ReportFailed("Error 691");
  f.Settle();
  QCOMPARE(Text(f.W(), 1029), skip ? test::Tr("str_connecting") : QString("Error 691"));
  QCOMPARE(f.engine->connects.size(), size_t(skip ? 2 : 1));
  QCOMPARE(f.dlg->AutoSwitchActive(), skip == 1);
  QCOMPARE(Text(f.W(), 1019), skip ? test::Tr("str_stop_btn") : test::Tr("str_start_btn"));
  const auto lines = test::LogLines(f.folder.Path("err.log").toStdString());
  const QString failure = QString::fromStdString(lines.back());
  QVERIFY2(QRegularExpression("^服务器--hk-1 \\d{1,2}:\\d{1,2}:\\d{1,2} 127.0.0.11$").match(failure).hasMatch(),
           qPrintable(failure));
}

void MainDialogTest::automaticRunStopsAtUnusedServer() {
  Fixture f("workmodel=1\n");
  f.Click(1);
  f.Click(4, Qt::ControlModifier);  // not in use
  f.Click(5, Qt::ControlModifier);
  f.PressConnect();
  f.engine->ReportConnected();
  f.Settle();
  f.dlg->Disconnect();
  f.engine->ReportDisconnected();
  f.Settle();
  // The box for row 4, no further connect; the run stays until the button.
  QCOMPARE(f.boxes.Texts(), QStringList{test::Tr("msg_server_unused")});
  QCOMPARE(f.engine->connects.size(), size_t{1});
  QVERIFY(f.dlg->AutoSwitchActive());
  QCOMPARE(Text(f.W(), 1019), test::Tr("str_stop_btn"));
  f.PressConnect();
  QVERIFY(!f.dlg->AutoSwitchActive());
  QCOMPARE(Text(f.W(), 1019), test::Tr("str_start_btn"));
}

void MainDialogTest::automaticRunWithoutSelectionDoesNothing() {
  Fixture f("workmodel=1\n");
  f.PressConnect();
  QVERIFY(f.engine->connects.empty());
  QVERIFY(!f.dlg->AutoSwitchActive());
  QCOMPARE(Text(f.W(), 1019), test::Tr("str_start_btn"));
  QCOMPARE(test::LogLines(f.folder.Path("err.log").toStdString()).back(), std::string("-------------------------------------"));
}

void MainDialogTest::doubleClickInAutomaticModeDoesNothing() {
  Fixture f("workmodel=1\n");
  f.DoubleClick(0);
  QVERIFY(f.engine->connects.empty());
  // In manual mode the same double click connects.
  Fixture g;
  g.DoubleClick(0);
  QCOMPARE(g.engine->connects.size(), size_t{1});
}

void MainDialogTest::oneTunnelAtATime_data() {
  QTest::addColumn<int>("phase");  // 0 connecting, 1 connected, 2 disconnecting
  QTest::newRow("connecting") << 0;
  QTest::newRow("connected") << 1;
  QTest::newRow("disconnecting") << 2;
}

// While a tunnel is up or changing, nothing in the list or the connect
// call starts another one or changes what the window says.
void MainDialogTest::oneTunnelAtATime() {
  QFETCH(int, phase);
  Fixture f;
  f.Click(0);
  f.PressConnect();
  if (phase >= 1) {
    f.engine->ReportConnected();
    f.Settle();
  }
  if (phase == 2) f.dlg->Disconnect();
  const QString status = Text(f.W(), 1029), current = Text(f.W(), 1030);
  const int index = f.dlg->CurrentIndex();
  f.DoubleClick(1);
  f.Click(2);
  f.ClickEmpty();
  f.dlg->OnServerActivated(1);
  f.dlg->OnServerClicked(1);
  f.dlg->Connect();
  f.Settle();
  QCOMPARE(f.engine->connects.size(), size_t{1});
  QCOMPARE(Text(f.W(), 1029), status);
  QCOMPARE(Text(f.W(), 1030), current);
  QCOMPARE(f.dlg->CurrentIndex(), index);
}

void MainDialogTest::leavingWhileConnectingGivesTheConnectUp() {
  Fixture f;
  QSignalSpy closed(f.dlg.get(), &ui::CTesvorClientDlg::sessionClosed);
  f.Click(0);
  f.PressConnect();
  f.dlg->close();
  QCOMPARE(f.boxes.Texts(), QStringList{test::Tr("msg_node_linked")});
  QCOMPARE(app::ExitPending().load(), 1);
  QVERIFY(!f.dlg->isVisible());
  // The connect is given up at once; its failure ends the session.
  QCOMPARE(f.engine->disconnects, std::vector<int>{1});
  QCOMPARE(closed.count(), 0);
  f.engine->ReportFailed("stopped");
  f.Settle();
  QCOMPARE(closed.count(), 1);
  app::ExitPending().store(0);
}

void MainDialogTest::workerReportsArriveInOrderAndNeverWait() {
  Fixture f;
  f.Click(0);
  f.PressConnect();
  // Every report is made and its worker gone before the window runs one.
  f.engine->Report([](tunnel::TunnelWindow& w) {
    w.ReportStatus("a");
    w.ReportStatus("b");
    w.OnConnectFailed("c");
    w.ReportStatus("d");
  });
  QCOMPARE(Text(f.W(), 1029), test::Tr("str_connecting"));
  f.Settle();
  QCOMPARE(Text(f.W(), 1029), QString("d"));
  QCOMPARE(Text(f.W(), 1019), test::Tr("str_connect_btn"));
  // A box asked for by a worker: the worker has gone on before it shows.
  f.engine->AskBox("route table missing");
  QVERIFY(f.boxes.boxes.isEmpty());
  f.Settle();
  QCOMPARE(f.boxes.Texts(), QStringList{"route table missing"});
}

void MainDialogTest::reportsAfterTheWindowIsGoneAreDropped() {
  Fixture f;
  f.engine->Report([](tunnel::TunnelWindow& w) { w.ReportStatus("late"); });
  f.dlg.reset();
  QVERIFY(!f.engine->HasWindow());
  f.Settle();  // the queued report dies with the window
  f.engine->AskBox("nobody");
  f.Settle();
  QVERIFY(f.boxes.boxes.isEmpty());
}

void MainDialogTest::leavingWhileConnectedEndsAfterDisconnect() {
  Fixture f;
  QSignalSpy closed(f.dlg.get(), &ui::CTesvorClientDlg::sessionClosed);
  f.Click(0);
  f.PressConnect();
  f.engine->ReportConnected();
  f.Settle();
  f.dlg->showNormal();
  f.dlg->close();
  QCOMPARE(f.boxes.Texts(), QStringList{test::Tr("msg_node_linked")});
  QCOMPARE(f.boxes.boxes.front().buttons, QMessageBox::Ok | QMessageBox::Cancel);
  QCOMPARE(f.boxes.boxes.front().icon, QMessageBox::Question);
  QVERIFY(!f.dlg->isVisible());
  QCOMPARE(app::ExitPending().load(), 1);
  QCOMPARE(f.engine->disconnects, std::vector<int>{1});
  QCOMPARE(closed.count(), 0);
  f.engine->ReportDisconnected();
  f.Settle();
  QCOMPARE(closed.count(), 1);
  QCOMPARE(f.dlg->result(), int(QDialog::Rejected));
  QCOMPARE(f.engine->sessionsClosed.load(), 1);
  app::ExitPending().store(0);
}

// The test's wait reads the exit flag only when woken: leaving must wake it,
// or a test whose probes hang would hold the program.
void MainDialogTest::leavingEndsARunningLatencyTest() {
  Fixture f;
  qobject_cast<QAbstractButton*>(ui::FindControl(f.W(), 1021))->click();
  QTRY_COMPARE(f.prober.Runs(), 1);  // its probes never end by themselves
  f.Click(0);
  f.PressConnect();
  f.engine->ReportConnected();
  f.Settle();
  f.dlg->close();
  QCOMPARE(app::ExitPending().load(), 1);
  QTRY_COMPARE(servers::ProbeFinished().load(), 1);
  f.engine->ReportDisconnected();
  f.Settle();
  app::ExitPending().store(0);
}

void MainDialogTest::leavingWhenIdleSavesTheSession() {
  Fixture f;
  login::CredentialRecord saved;
  login::FillRecord(saved, "kim", "pw", true, true);
  saved.connectionType = 1;
  QVERIFY(login::WriteCredentials("config/usr.db", saved));
  net::SetLoginUserName("kim");
  net::SetLoginPassword("pw");
  net::SetLoginAccepted(true);
  login::AutoLoginChoice().store(0);  // changed in the advanced settings
  login::RememberPasswordChoice().store(1);
  f.engine->useIpsec = 1;
  f.Click(1);
  f.ChooseType(1051);
  f.PressConnect();
  f.engine->ReportConnected();
  f.Settle();
  f.PressConnect();
  f.engine->ReportDisconnected();
  f.Settle();

  QSignalSpy closed(f.dlg.get(), &ui::CTesvorClientDlg::sessionClosed);
  f.dlg->RequestExit();
  QCOMPARE(f.boxes.Texts(), QStringList{test::Tr("msg_sure_exit")});
  QCOMPARE(closed.count(), 1);
  QVERIFY(!f.dlg->isVisible());
  // (The time-out default is the HTTP client's, written by the upkeep's first request.)
  QCOMPARE(QString::fromStdString(test::ReadBytes("config/config.ini")).remove(QStringLiteral("req_timeout=20\n")),
           QString("[Setting]\nlanguage=eng\nauto_ping=0\nping_tries=5\nnasip=127.0.0.12\nframedip=10.8.0.6\n"
                   "use_ipsec=1\n"));
  login::CredentialRecord expected;
  login::FillRecord(expected, "kim", "pw", false, true);
  expected.connectionType = 5;
  QCOMPARE(QByteArray::fromStdString(test::ReadBytes("config/usr.db")),
           QByteArray::fromStdString(login::SerializeRecord(expected)));
  QVERIFY(!net::LoginAccepted());
  QCOMPARE(net::LoginPassword(), std::string());
  QCOMPARE(f.dlg->SelectedType(), 1);
  QCOMPARE(f.dlg->CurrentIndex(), -1);
  login::AutoLoginChoice().store(0);
  login::RememberPasswordChoice().store(0);
}

void MainDialogTest::leavingCanBeCancelled() {
  Fixture f;
  f.boxes.boxes.clear();
  ui::SetMessageBoxHook([&f](const ui::MessageBoxRequest& r) {
    f.boxes.boxes.push_back(r);
    return QMessageBox::Cancel;
  });
  QSignalSpy closed(f.dlg.get(), &ui::CTesvorClientDlg::sessionClosed);
  f.dlg->close();
  QCOMPARE(f.boxes.Texts(), QStringList{test::Tr("msg_sure_exit")});
  QVERIFY(f.dlg->isVisible());
  QCOMPARE(closed.count(), 0);
}

void MainDialogTest::languageCommands_data() {
  QTest::addColumn<int>("command");
  QTest::addColumn<QString>("code");
  QTest::newRow("chs") << 1060 << "chs";
  QTest::newRow("cht") << 1059 << "cht";
  QTest::newRow("eng again") << 1061 << "eng";
}

void MainDialogTest::languageCommands() {
  QFETCH(int, command);
  QFETCH(QString, code);
  Fixture f("workmodel=1\n");
  f.Click(1);
  f.ChooseType(1017);
  const std::string before = test::ReadBytes("config/config.ini");
  f.dlg->OnCommand(command);
  QCOMPARE(QString::fromStdString(lang::CurrentLanguage()), code);
  if (code == "eng") {
    // Already the current language: nothing happens, nothing is written.
    QCOMPARE(test::ReadBytes("config/config.ini"), before);
    QCOMPARE(f.dlg->CurrentIndex(), 1);
    return;
  }
  QCOMPARE(QString::fromStdString(settings::ReadSetting("language")), code);
  QCOMPARE(f.dlg->LanguageCommand(), command);
  lang::SetLanguage(code.toStdString());
  QCOMPARE(f.dlg->windowTitle(), QString::fromStdString(lang::LookupIds("IDD_TESVORCLIENT_DIALOG")) + " 1.1.2.1231");
  QCOMPARE(Text(f.W(), 1019), test::Tr("str_start_btn"));
  QCOMPARE(Text(f.W(), 1037), test::Tr("str_con_type_tip_1"));
  QCOMPARE(Text(f.W(), 1030), test::Tr("str_no"));
  QCOMPARE(Text(f.W(), 1029), test::Tr("str_un_connected"));
  QCOMPARE(f.List()->model()->headerData(0, Qt::Horizontal).toString(), test::Tr("str_list_title_0"));
  QCOMPARE(f.dlg->CurrentIndex(), -1);
  QCOMPARE(qobject_cast<QComboBox*>(ui::FindControl(f.W(), 1034))->itemText(0), test::Tr("str_pip_0"));
  // The same command again does nothing.
  f.dlg->OnCommand(command);
  QCOMPARE(f.dlg->LanguageCommand(), command);
  // A switch by another route moves the tray's tick with it, so the
  // command switches back.
  f.dlg->ApplyLanguage("eng");
  QCOMPARE(f.dlg->LanguageCommand(), ui::kCmdLanguageEng);
  f.dlg->OnCommand(command);
  QCOMPARE(QString::fromStdString(lang::CurrentLanguage()), code);
}

void MainDialogTest::updaterRunningRefusesTheWindow() {
  test::ProgramFolder folder;
  test::BoxRecorder boxes;
  ui::MainDialogServices services;
  services.engine = std::make_shared<test::FakeEngine>();
  services.updaterRunning = [] { return true; };
  ui::CTesvorClientDlg dlg(services);
  QCOMPARE(dlg.Run(), int(QDialog::Rejected));
  QCOMPARE(boxes.Texts(), QStringList{test::Tr("msg_update_working")});
  QVERIFY(!dlg.isVisible());
}

void MainDialogTest::onlyTheUpdaterOfThisFolderCounts_data() {
  QTest::addColumn<QString>("where");  // "": none runs
  QTest::addColumn<bool>("running");
  QTest::newRow("none") << "" << false;
  QTest::newRow("this folder's") << "here" << true;
  // Another installation's, or another test's: the window must not refuse.
  QTest::newRow("another folder's") << "elsewhere" << false;
}

void MainDialogTest::onlyTheUpdaterOfThisFolderCounts() {
  QFETCH(QString, where);
  QFETCH(bool, running);
  test::ProgramFolder folder;
  QTemporaryDir elsewhere;
  // A stand-in updater that only waits, copied to both folders.
  for (const QString& dir : {folder.Path(), elsewhere.path()}) {
    QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), dir + QStringLiteral("/mvupdate")));
    QVERIFY(QFile::setPermissions(dir + QStringLiteral("/mvupdate"), QFile::ExeOwner | QFile::ReadOwner));
  }
  pid_t updater = 0;
  if (!where.isEmpty()) {
    const QString dir = where == QLatin1String("here") ? folder.Path() : elsewhere.path();
    QCOMPARE(proc::StartDetached((dir + QStringLiteral("/mvupdate")).toStdString(), {"60"}, dir.toStdString(), &updater), 0);
  }
  const bool found = ui::DefaultMainDialogServices().updaterRunning();
  if (updater > 0) ::kill(updater, SIGKILL);
  QCOMPARE(found, running);
}

void MainDialogTest::withoutTrayTheWindowIsMinimisedNotHidden() {
  Fixture f;
  f.Click(0);
  f.PressConnect();
  f.engine->ReportConnected();
  f.Settle();
  QVERIFY(!f.dlg->Tray().Enabled());
  QVERIFY(f.dlg->isVisible());
  QVERIFY(f.dlg->isMinimized());
  f.PressConnect();
  f.engine->ReportDisconnected();
  f.Settle();
  QVERIFY(f.dlg->isVisible());
  QVERIFY(!f.dlg->isMinimized());
}

void MainDialogTest::everyControlHasAnAccessibleName() {
  Fixture f;
  for (QWidget* w : f.dlg->findChildren<QWidget*>()) {
    if (ui::ControlId(w) < 0 || !w->isVisible()) continue;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    QVERIFY(a);
    // Panes without content yet are blank labels; everything else is named.
    if (a->role() == QAccessible::StaticText && a->text(QAccessible::Name).trimmed().isEmpty()) continue;
    QVERIFY2(!a->text(QAccessible::Name).isEmpty(), qPrintable(QString::number(ui::ControlId(w))));
  }
  // An account value is read together with its caption ("Account:" "demo").
  for (const char* name : {"accountUser", "accountPlan", "accountTraffic", "accountExpiry", "accountLastLogin"}) {
    auto* value = f.dlg->findChild<QWidget*>(name);
    QVERIFY2(value, name);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(value);
    const auto labels = a->relations(QAccessible::Label);  // who labels it
    QVERIFY2(labels.size() == 1, name);
    QVERIFY2(!labels.first().first->text(QAccessible::Name).trimmed().isEmpty(), name);
  }
}

// The two tips are drawn in their colours, in the plain look and with the
// shipped skin on as the program runs: at start, after picking a server and
// type, connected, and after a language switch.
void MainDialogTest::tipsKeepTheirColoursUnderTheSkin() {
  for (const bool skinned : {false, true}) {
    test::ProgramFolder skinFolder;  // the program loads the skin before any window
    std::optional<test::ShippedSkin> skin;
    if (skinned) skin.emplace();
    Fixture f;
    auto check = [&f, skinned](const char* when) {
      const QString what = QString::fromLatin1(when) + (skinned ? " (skin)" : " (plain)");
      QVERIFY2(test::PixelsNear(ui::FindControl(f.W(), 1037), QColor(226, 92, 29)) > 20, qPrintable(what));
      QVERIFY2(test::PixelsNear(ui::FindControl(f.W(), 1036), QColor(255, 0, 0)) > 20, qPrintable(what));
    };
    check("start");
    f.Click(1);
    f.ChooseType(1018);
    check("picked");
    f.PressConnect();
    f.engine->ReportConnected();
    f.Settle();
    f.dlg->showNormal();
    check("connected");
    f.PressConnect();
    f.engine->ReportDisconnected();
    f.Settle();
    f.dlg->ApplyLanguage("chs");
    check("language switched");
    f.dlg->ApplyLanguage("eng");
  }
}

void MainDialogTest::startWithoutVersionFileSaysSo() {
  Fixture f("", "eng", false);
  QCOMPARE(f.boxes.Texts(), QStringList{test::Tr("msg_no_version")});
  QCOMPARE(f.boxes.boxes.front().caption, test::Tr("msg_title"));
  // The panes show the built-in advertisement address's pages.
  const QString ad = QString::fromUtf8(addr::BuiltInAddresses().ad);
  auto* right = qobject_cast<CShowHtmlView*>(ui::FindControl(f.W(), 1031));
  QVERIFY(right);
  QCOMPARE(right->Url(), ad + "/right.php");
  // With the file there, nothing is said.
  Fixture g;
  QCOMPARE(g.boxes.Texts(), QStringList{});
}

// What the service sends for the account is shown as it is: markup in it is
// neither drawn nor read out as markup.
void MainDialogTest::accountValuesAreText() {
  Fixture f;
  const char* values[5] = {"<b>kim</b>", "<img src=\"http://127.0.0.1:9/x.png\">VIP", "<a href=\"x\">1 GB</a>",
                           "<font color=red>2030</font>", "<i>today</i>"};
  const std::string record = std::string("yes|username,") + values[0] + "|srvname," + values[1] + "|comblimit," +
                             values[2] + "|expiration," + values[3] + "|LastLoginTime," + values[4];
  f.Upkeep()->reporter->ShowAccountRecord(record);
  QTRY_COMPARE(Text(f.W(), 1076), QString::fromUtf8(values[0]));
  const int ids[5] = {1076, 1008, 1009, 1010, 1011};
  for (int i = 0; i < 5; ++i) {
    QWidget* label = ui::FindControl(f.W(), ids[i]);
    QCOMPARE(ui::ControlText(label), QString::fromUtf8(values[i]));
    // A screen reader says what is drawn: markup drawn as markup would be
    // read as its text alone ("kim").
    QCOMPARE(QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name), QString::fromUtf8(values[i]));
  }
}

// An interval in the settings that would overflow the timer's milliseconds
// still gives a running switch timer, of the longest time it can take.
void MainDialogTest::largeSwitchIntervalStillSwitches() {
  Fixture f("workmodel=1\nswitch_interval=99999999999\n");
  QCOMPARE(f.dlg->SwitchIntervalInUse(), settings::kMaxSwitchIntervalSeconds);
  f.Click(0);
  f.PressConnect();
  f.engine->ReportConnected();
  f.Settle();
  QVERIFY(f.dlg->SwitchTimer().isActive());
  QCOMPARE(f.dlg->SwitchTimer().interval(), settings::kMaxSwitchIntervalSeconds * 1000);
}

// Offscreen there is no tray: the window's own menu carries the tray's
// commands to the same handlers.
void MainDialogTest::withoutTrayTheWindowMenuCarriesTheCommands() {
  Fixture f;
  QVERIFY(!f.dlg->Tray().Enabled());
  QToolButton* button = f.dlg->MenuButton();
  QVERIFY(button && button->isVisible());
  QCOMPARE(button->text(), test::Tr("str_menu"));
  QCOMPARE(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name), test::Tr("str_menu"));
  QMap<int, QAction*> actions;
  for (QAction* a : button->menu()->findChildren<QAction*>())
    if (a->property("trayCommand").isValid()) actions[a->property("trayCommand").toInt()] = a;
  for (int id : {16, 1111, 1080, 1052}) QVERIFY2(actions.contains(id), qPrintable(QString::number(id)));
  QCOMPARE(actions[16]->text(), QString::fromStdString(lang::LookupIds("IDM_ABOUTBOX")));
  QCOMPARE(button->menu()->defaultAction(), actions[16]);

  // About and automatic switching open their dialogs.
  for (const auto& [id, dialog] : {std::pair{16, "mv::ui::CAboutDlg"}, std::pair{1080, "mv::ui::CSettingDialog"}}) {
    auto seen = std::make_shared<QString>();
    QTimer::singleShot(0, [seen] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        *seen = QString::fromLatin1(modal->metaObject()->className());
        modal->close();
      }
    });
    actions[id]->trigger();
    QCOMPARE(*seen, QString::fromLatin1(dialog));
  }

  // While connected the settings items are greyed, as in the tray menu.
  f.Click(0);
  f.PressConnect();
  f.engine->ReportConnected();
  f.Settle();
  emit button->menu()->aboutToShow();
  QVERIFY(!actions[1080]->isEnabled());
  QVERIFY(!actions[1111]->isEnabled());
  QVERIFY(actions[16]->isEnabled());

  // Exit asks as closing the window does.
  f.PressConnect();
  f.engine->ReportDisconnected();
  f.Settle();
  QSignalSpy closed(f.dlg.get(), &ui::CTesvorClientDlg::sessionClosed);
  actions[1052]->trigger();
  QCOMPARE(f.boxes.Texts().last(), test::Tr("msg_sure_exit"));
  QCOMPARE(closed.count(), 1);
}

// "auto_ping" starts a test as the window opens, with the latency button
// held until it ends; without it no test starts.
void MainDialogTest::latencyTestOnOpening() {
  {
    Fixture f("", "eng", true, LoginAnswerWithServers());
    QCOMPARE(f.dlg->Servers().RowCount(), 6);
    QTest::qWait(50);
    QCOMPARE(f.prober.Runs(), 0);
    QVERIFY(Enabled(f.W(), 1021));
  }
  Fixture f("auto_ping=1\n", "eng", true, LoginAnswerWithServers());
  QTRY_COMPARE(f.prober.Runs(), 1);
  QVERIFY(!Enabled(f.W(), 1021));
  QCOMPARE(servers::ProbeFinished().load(), 0);
  f.prober.Open();
  QTRY_VERIFY(Enabled(f.W(), 1021));
  QCOMPARE(servers::ProbeFinished().load(), 1);
  QCOMPARE(QString::fromStdString(f.dlg->Servers().Text(0, servers::kColLatency)), QString("10ms"));
}

// A test that ends while a tunnel is up leaves the latency button disabled;
// the disconnect enables it.
void MainDialogTest::latencyTestEndingWhileConnected() {
  Fixture f;
  qobject_cast<QAbstractButton*>(ui::FindControl(f.W(), 1021))->click();
  QTRY_COMPARE(f.prober.Runs(), 1);
  QVERIFY(!Enabled(f.W(), 1021));
  f.Click(0);
  f.PressConnect();
  f.engine->ReportConnected();
  f.Settle();
  f.prober.Open();
  QTRY_COMPARE(servers::ProbeFinished().load(), 1);
  f.Settle();
  QVERIFY(!Enabled(f.W(), 1021));
  f.PressConnect();
  f.engine->ReportDisconnected();
  f.Settle();
  QVERIFY(Enabled(f.W(), 1021));
}

// An account refresh (after a language switch) starts a run when the last
// one has completed, and none while one runs.
void MainDialogTest::latencyRunAfterRefreshOnlyWhenNoneRuns() {
  Fixture f("", "eng", true, LoginAnswerWithServers());
  qobject_cast<QAbstractButton*>(ui::FindControl(f.W(), 1021))->click();
  QTRY_COMPARE(f.prober.Runs(), 1);
  f.Upkeep()->reporter->AccountRefreshed();  // the list refilled during the run
  f.Settle();
  QTest::qWait(50);
  QCOMPARE(f.prober.Runs(), 1);
  f.prober.Open();
  QTRY_COMPARE(servers::ProbeFinished().load(), 1);
  QTRY_VERIFY(Enabled(f.W(), 1021));
  f.Upkeep()->reporter->AccountRefreshed();
  QTRY_COMPARE(f.prober.Runs(), 2);
  QTRY_VERIFY(Enabled(f.W(), 1021));
}

void MainDialogTest::userInfoReleaseDecidedByTheWindow_data() {
  QTest::addColumn<QString>("state");
  QTest::addColumn<bool>("enabled");
  QTest::newRow("idle") << "idle" << true;
  QTest::newRow("connected") << "connected" << false;
  QTest::newRow("connecting") << "connecting" << false;
  QTest::newRow("latency test running") << "testing" << false;
}

// The user-info refresh holds the latency button and lets it go; whether it
// is enabled then is the window's decision, from what it is doing then.
void MainDialogTest::userInfoReleaseDecidedByTheWindow() {
  QFETCH(QString, state);
  QFETCH(bool, enabled);
  Fixture f;
  if (state == "connected" || state == "connecting") {
    f.Click(0);
    f.PressConnect();
    if (state == "connected") f.engine->ReportConnected();
    f.Settle();
  } else if (state == "testing") {
    qobject_cast<QAbstractButton*>(ui::FindControl(f.W(), 1021))->click();
    QTRY_COMPARE(f.prober.Runs(), 1);
  }
  f.Upkeep()->reporter->HoldLatencyButton();
  f.Settle();
  QVERIFY(!Enabled(f.W(), 1021));
  f.Upkeep()->reporter->ReleaseLatencyButton();
  f.Settle();
  QCOMPARE(Enabled(f.W(), 1021), enabled);
}

QTEST_MAIN(MainDialogTest)
#include "main_dialog_test.moc"
