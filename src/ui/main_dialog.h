#pragma once
// The main window after a successful log-in: the server list, the choice of
// connection type and routing, connect and disconnect through the tunnel
// engine, automatic switching between servers, the language switch, the
// tray icon and leaving the program.
#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/settings.h"
#include "tunnel/tunnel_engine.h"
#include "ui/latency_test.h"
#include "ui/server_list_control.h"
#include "ui/server_list_model.h"
#include "ui/tray_icon.h"

class QEventLoop;
class QMenu;
class QToolButton;

namespace Ui {
class MainDialog;
}

namespace mv::ui {

class MainWindowBridge;

// Where the window's tunnel is, as the window tracks it from its own
// requests and the outcomes that answer them. kReconnecting: it went down
// without being asked to and is coming back (or is held until the user
// disconnects); it carries nothing meanwhile.
enum class TunnelPhase { kIdle, kConnecting, kConnected, kDisconnecting, kReconnecting };

// What the window works with; tests put doubles in place.
struct MainDialogServices {
  std::shared_ptr<tunnel::TunnelEngine> engine;
  // True when the updater program of the program folder runs.
  std::function<bool()> updaterRunning;
  // The latency test's ICMP prober (empty: the system's) and the shortest
  // duration of a test.
  LatencyTest::ProberFactory makeProber;
  int latencyMinimumMs = 5000;
};

// The window's defaults: the tunnel engine of this process, the process list.
MainDialogServices DefaultMainDialogServices();

class CTesvorClientDlg : public QDialog {
  Q_OBJECT

 public:
  // Timer ids of the window.
  static constexpr int kBalloonTimer = 1030;
  static constexpr int kSwitchTimer = 1031;
  static constexpr int kTrayIconId = 130;

  explicit CTesvorClientDlg(MainDialogServices services = DefaultMainDialogServices(), QWidget* parent = nullptr);
  ~CTesvorClientDlg() override;

  // Shows the window and runs until the session closes. Refuses (result
  // Rejected, nothing shown) while the updater runs.
  int Run();

  // Connection control.
  void OnConnectButton();
  void OnServerClicked(int row);    // -1: empty space
  void OnServerActivated(int row);  // -1: empty space
  void Connect();
  void Disconnect();
  void StartAutoSwitch();
  void StopAutoSwitch();
  void SwitchToNextServer();
  void ApplyWorkMode(int workModel, int switchInterval, int skipOnFailed, int rememberLog, int loopConnect);
  void StartTapRemoval();

  // Outcomes of the tunnel workers, on the UI thread.
  void ReportStatus(const QString& text);
  void OnConnected(const std::string& framedIp = {});
  void OnConnectFailed(const QString& message);
  void OnDisconnected();
  // The tunnel dropped and is being brought back (`automatic`), or held.
  void OnReconnecting(bool automatic);
  // Shows a tunnel that was already there when the window opened.
  void AdoptTunnel(const tunnel::LiveTunnel& live);

  // Leaving.
  void RequestExit();
  void CloseSession();
  // The program must end now (the desktop session ends): no question; a
  // tunnel up or coming up is taken down first, for at most `grace`.
  void EndNow(std::chrono::milliseconds grace);

  // The machine's IPsec policy and the DNS cache, through the engine.
  int UseIpsec();
  bool SetUseIpsec(int use);
  int StartDnsFlush();

  // Reloads the language table and applies every text of the window again.
  void ApplyLanguage(const std::string& code);
  // A command of the tray menu or the system menu.
  void OnCommand(int id);

  void ShowTrayNote(const QString& text, bool hideWindow);

  // The kind of account ("free" keeps the OpenVPN types off); the session
  // upkeep sets it from the user record.
  void SetAccountType(const std::string& type) { accountType_ = type; }
  const std::string& AccountType() const { return accountType_; }

  // State, for the tray, the settings dialogs and tests.
  int SelectedType() const { return selectedType_; }
  int CurrentIndex() const { return currentIndex_; }
  bool AutoSwitchActive() const { return autoSwitchActive_; }
  const settings::MainSettings& Settings() const { return settings_; }
  // The seconds an automatic run stays on one server (the setting, within
  // what the switch timer can take).
  int SwitchIntervalInUse() const;
  bool Connected() const { return phase_ == TunnelPhase::kConnected; }
  TunnelPhase Phase() const { return phase_; }
  CTrayIcon& Tray() { return tray_; }
  CListCtrlEx* ServerList() const;
  // The window's command menu button (visible without a tray).
  QToolButton* MenuButton() const { return menuButton_; }
  ServerListModel& Servers() { return servers_; }
  // The language command whose flag is set (1059, 1060 or 1061).
  int LanguageCommand() const;
  const QTimer& SwitchTimer() const { return switchTimer_; }
  const QTimer& BalloonTimer() const { return balloonTimer_; }

 signals:
  // The session is over (the dialog has ended).
  void sessionClosed();
  // The status line shows `text` (for observers: tests, screen readers).
  void statusShown(const QString& text);
  // A text went to the tray's balloon; `hidden`: the window went to the tray.
  void trayNoteShown(const QString& text, bool hidden);

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnInitDialog();
  void SetupServerList();
  void FillServerList();
  void SetAllowedConnectionTypes();
  void SetRouteChoices(int regionCode);  // -1: no server
  void OnRouteChoicePicked(int index);
  void OnTypeClicked(int type);
  void SetButtonText(const char* key);
  void SetStatus(const QString& text);
  // The button's and the status line's texts for the phase the tunnel is in.
  void ApplyStateTexts();
  // Clicks in the list pick servers only while no tunnel is up or changing.
  bool ListTakesClicks() const;
  void EnableAfterOutcome();
  void ClearRowState(int row);
  void UpdateAccessibleNames();

  // Rows of the list.
  int RowCount() const;
  QString RowText(int row, int column) const;
  quint32 RowAddress(int row) const;
  std::vector<int> SelectedRows() const;
  int LastSelectedRow() const;

  // Parts of the session upkeep, web panes, about box and settings.
  void CreateWebPanes();
  void StartSessionUpkeep();
  void StopSessionUpkeep();
  void RefreshAccount();
  void ResetAccountFields();
  void ShowAccount(const std::string& userRecord);
  void DeletePopNote();
  void StartLatencyTest();
  // Whether the latency button may be enabled now: no tunnel up or changing,
  // no latency test running.
  bool LatencyButtonMayEnable() const;
  void OnKillButton();
  void OpenAboutBox();
  void OpenSettings();
  void OpenAdvancedSettings();
  void OpenAutoSwitchSettings();
  // The command menu in the window, shown where there is no tray.
  void SetupWindowMenu();
  void UpdateWindowMenu();

  std::unique_ptr<Ui::MainDialog> ui_;
  MainDialogServices services_;
  std::shared_ptr<MainWindowBridge> bridge_;
  bool initialised_ = false;
  // MAREVO_TRACE set: presses and status texts go to standard error with a
  // monotonic time stamp, for timing the window from outside.
  const bool trace_ = qEnvironmentVariableIsSet("MAREVO_TRACE");
  void Trace(const QString& what) const;
  bool painted_ = false;  // for the trace: the first frame once

  TunnelPhase phase_ = TunnelPhase::kIdle;
  bool held_ = false;  // kReconnecting, but not tried again
  std::string framedIp_;
  int selectedType_ = 1;
  int selectedRouteMode_ = 0;
  int currentIndex_ = -1;
  int selectionMark_ = -1;
  std::string routeChoiceText_;
  std::string nasIp_;
  std::string accountType_;
  // The user record of the log-in answer, for the account display.
  std::string userRecord_;
  ServerListModel servers_;
  LatencyTest latency_;
  bool autoSwitchActive_ = false;
  settings::MainSettings settings_;
  addr::ServiceAddresses serviceAddresses_;

  // Language flags of the tray commands: exactly one is set.
  bool langChs_ = false;
  bool langCht_ = false;
  bool langEng_ = false;

  CTrayIcon tray_;
  bool trayCreated_ = false;
  QToolButton* menuButton_ = nullptr;
  std::unique_ptr<QMenu> windowMenu_;
  QIcon appIcon_;
  QTimer balloonTimer_;
  QTimer switchTimer_;
  // Bounds the wait for the tunnel's end when the program must end.
  QTimer endTimer_;
  bool sessionClosed_ = false;
};

// The language of the switch message: 0 Simplified, 1 Traditional Chinese,
// anything else English.
std::string LanguageCodeFromIndex(int which);

// The region name of a region code of the server list ("" for codes without
// a name of their own).
std::string RegionNameForCode(int code);

}  // namespace mv::ui
