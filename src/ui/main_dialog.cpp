#include "ui/main_dialog.h"

#include <QAccessible>
#include <QCloseEvent>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QItemSelectionModel>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <ctime>

#include "app/session.h"
#include "app/exit_flag.h"
#include "app/language.h"
#include "app/log.h"
#include "app/paths.h"
#include "login/credentials.h"
#include "net/account.h"
#include "platform/fs.h"
#include "platform/process_list.h"
#include "servers/connection_types.h"
#include "servers/server_record.h"
#include "tunnel/routes.h"
#include "tunnel/tunnel_types.h"
#include "ui/app.h"
#include "ui/dialog_texts.h"
#include "ui/message_box.h"
#include "ui/report_inbox.h"
#include "ui/window_util.h"
#include "ui_main_dialog.h"

namespace mv::ui {

QString ShownText(const tunnel::TunnelText& text) {
  return QString::fromStdString(tunnel::FormatTunnelText(text, lang::Translate));
}

// Carries the engine's reports from worker threads to the window, in the
// order they were made; a worker never waits. Once the window detaches,
// waiting and later reports are dropped.
class MainWindowBridge final : public tunnel::TunnelWindow {
 public:
  explicit MainWindowBridge(CTesvorClientDlg* window) : window_(window), inbox_(ReportInbox::Create(window)) {}

  void Detach() { inbox_->Close(); }

  // Runs `work(window)` on the window's thread, unless the window is gone.
  template <typename F>
  void Post(F work) {
    (void)inbox_->Post([window = window_, work = std::move(work)] { work(window); });
  }

  // Texts are put into words on the window's thread, in the language it
  // shows then.
  void ReportStatus(const tunnel::TunnelText& text) override {
    Post([text](CTesvorClientDlg* w) { w->ReportStatus(ShownText(text)); });
  }
  void OnConnected(const std::string& framedIp) override {
    Post([framedIp](CTesvorClientDlg* w) { w->OnConnected(framedIp); });
  }
  void OnConnectFailed(const tunnel::TunnelText& message) override {
    Post([message](CTesvorClientDlg* w) { w->OnConnectFailed(ShownText(message)); });
  }
  void OnDisconnected() override {
    Post([](CTesvorClientDlg* w) { w->OnDisconnected(); });
  }
  void OnReconnecting(bool automatic) override {
    Post([automatic](CTesvorClientDlg* w) { w->OnReconnecting(automatic); });
  }

 private:
  CTesvorClientDlg* const window_;
  const std::shared_ptr<ReportInbox> inbox_;
};

namespace {

QString Tr(const char* key) { return QString::fromStdString(lang::Translate(key)); }
std::string TrS(std::string_view key) { return lang::Translate(key); }

constexpr int kAvailabilityChars = 128;
using servers::kColAddress;
using servers::kColAvailability;
using servers::kColRegion;
using servers::kColTcpPort;
using servers::kColUdpPort;

// Switching moves by one second at least, whatever the settings say.
constexpr int kMinSwitchSeconds = 1;


}  // namespace

std::string LanguageCodeFromIndex(int which) {
  switch (which) {
    case 0: return "chs";
    case 1: return "cht";
    default: return "eng";
  }
}

std::string RegionNameForCode(int code) { return std::string(servers::RegionName(code)); }

MainDialogServices DefaultMainDialogServices() {
  MainDialogServices s;
  s.engine = tunnel::LocalEngine();
  // Only our own folder's updater replaces our files: an updater of another
  // installation (or another user's) is no reason to refuse the window.
  s.updaterRunning = [] {
    const QFileInfo updater(QDir::current(), QString::fromUtf8(paths::kUpdaterProgram));
    const QString path = updater.exists() ? updater.canonicalFilePath() : updater.absoluteFilePath();
    return proc::FindProcessByPath(path.toStdString()) > 0;
  };
  return s;
}

CTesvorClientDlg::CTesvorClientDlg(MainDialogServices services, QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::MainDialog>()),
      services_(std::move(services)),
      latency_(nullptr, services_.makeProber) {
  ui_->setupUi(this);
  latency_.SetMinimumDurationMs(services_.latencyMinimumMs);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setWindowFlag(Qt::WindowMinimizeButtonHint, true);
  appIcon_ = AppIcon();
  setWindowIcon(appIcon_);
  setFixedSize(size());
  // Texts from workers and the back end are shown as they are, never as
  // markup: a server or account value could otherwise load images or
  // links into the window.
  for (QLabel* label : {ui_->statusLine, ui_->currentServer, ui_->accountUser, ui_->accountPlan,
                        ui_->accountTraffic, ui_->accountExpiry, ui_->accountLastLogin})
    label->setTextFormat(Qt::PlainText);
  SetTextColour(ui_->typeTip, QColor(226, 92, 29));
  SetTextColour(ui_->routeTip, QColor(255, 0, 0));
  SetupServerList();

  balloonTimer_.setSingleShot(true);
  balloonTimer_.setInterval(6000);
  connect(&balloonTimer_, &QTimer::timeout, this, [this] { tray_.HideBalloon(); });
  switchTimer_.setSingleShot(true);
  connect(&switchTimer_, &QTimer::timeout, this, [this] { Disconnect(); });
  endTimer_.setSingleShot(true);
  connect(&endTimer_, &QTimer::timeout, this, [this] { CloseSession(); });

  connect(ui_->connectButton, &QPushButton::clicked, this, &CTesvorClientDlg::OnConnectButton);
  connect(ui_->pingButton, &QPushButton::clicked, this, &CTesvorClientDlg::StartLatencyTest);
  connect(ui_->killButton, &QPushButton::clicked, this, &CTesvorClientDlg::OnKillButton);
  connect(ui_->settingButton, &QPushButton::clicked, this, &CTesvorClientDlg::OpenSettings);
  connect(ui_->typePptp, &QRadioButton::clicked, this, [this] { OnTypeClicked(tunnel::kTypePptp); });
  connect(ui_->typeL2tp, &QRadioButton::clicked, this, [this] { OnTypeClicked(tunnel::kTypeL2tp); });
  connect(ui_->typeUdp, &QRadioButton::clicked, this, [this] { OnTypeClicked(tunnel::kTypeOpenVpnUdp); });
  connect(ui_->typeTcp, &QRadioButton::clicked, this, [this] { OnTypeClicked(tunnel::kTypeOpenVpnTcp); });
  connect(ui_->routeChoice, &QComboBox::activated, this, &CTesvorClientDlg::OnRouteChoicePicked);

  SetupWindowMenu();
  tray_.isConnected = [this] { return Connected() || phase_ == TunnelPhase::kReconnecting; };
  tray_.currentLanguageCommand = [this] { return LanguageCommand(); };
  connect(&tray_, &CTrayIcon::command, this, &CTesvorClientDlg::OnCommand);
  connect(&tray_, &CTrayIcon::activated, this, [this] {
    showNormal();
    raise();
    activateWindow();
  });

  const std::string code = lang::CurrentLanguage();
  langChs_ = code == "chs";
  langCht_ = code == "cht";
  langEng_ = !langChs_ && !langCht_;

  bridge_ = std::make_shared<MainWindowBridge>(this);
  if (services_.engine) {
    services_.engine->SetWindow(bridge_);
    // A worker's box is queued to this thread; the worker goes on at once.
    std::weak_ptr<MainWindowBridge> weak = bridge_;
    services_.engine->SetMessageBox([weak](const tunnel::TunnelText& text) {
      if (auto bridge = weak.lock()) bridge->Post([text](CTesvorClientDlg*) { (void)DoMessageBox(ShownText(text)); });
    });
  }
}

CTesvorClientDlg::~CTesvorClientDlg() {
  bridge_->Detach();
  if (services_.engine) {
    services_.engine->SetWindow(nullptr);
    services_.engine->SetMessageBox({});
  }
}

CListCtrlEx* CTesvorClientDlg::ServerList() const { return ui_->serverList; }

int CTesvorClientDlg::LanguageCommand() const {
  return langChs_ ? kCmdLanguageChs : langCht_ ? kCmdLanguageCht : kCmdLanguageEng;
}

int CTesvorClientDlg::Run() {
  if (services_.updaterRunning && services_.updaterRunning()) {
    (void)DoMessageBox(Tr("msg_update_working"));
    return QDialog::Rejected;
  }
  QEventLoop loop;
  connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
  show();
  // Hidden in the tray, the window is no reason to end the program.
  const bool quitOnClose = QGuiApplication::quitOnLastWindowClosed();
  QGuiApplication::setQuitOnLastWindowClosed(false);
  if (isVisible() || isMinimized()) loop.exec();
  QGuiApplication::setQuitOnLastWindowClosed(quitOnClose);
  return result();
}

void CTesvorClientDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!initialised_) {
    initialised_ = true;
    Trace("main window shown");
    CenterOnScreen(this);
    OnInitDialog();
    ShowTrayNote(Tr("msg_tes_started"), false);
  }
}

void CTesvorClientDlg::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  if (!painted_) {
    painted_ = true;
    Trace("main window painted");
  }
}

void CTesvorClientDlg::OnInitDialog() {
  serviceAddresses_ = addr::LoadServiceAddresses();
  // Without a version file the built-in addresses serve; the next log-in's
  // update check fetches the file.
  if (!serviceAddresses_.versionFileFound) (void)DoMessageBox(Tr("msg_no_version"));
  settings::LoadSettings(settings_);
  nasIp_ = settings_.nasIp;

  SetRouteChoices(-1);
  ui_->connectButton->setEnabled(true);
  FillServerList();
  Trace("server list filled");
  if (settings::AutoPing().load() != 0) {
    ui_->pingButton->setEnabled(false);
    StartLatencyTest();
  }
  // The panes' browser takes a while to make: after the list and its
  // latency run, which the user waits for, have started.
  CreateWebPanes();
  Trace("web panes made");
  SetAllowedConnectionTypes();

  SetStatus(Tr("str_un_connected"));
  ui_->currentServer->setText(Tr("str_no"));
  ApplyDialogTexts(this, "IDD_TESVORCLIENT_DIALOG", paths::kProgramVersion);
  ui_->serverList->ApplyColumnTitles();
  ui_->serverList->setSelectionMode(settings_.workModel == 1 ? QAbstractItemView::ExtendedSelection
                                                             : QAbstractItemView::SingleSelection);
  SetButtonText(settings_.workModel == 1 ? "str_start_btn" : "str_connect_btn");
  UpdateAccessibleNames();
  // A tunnel of this user's that lives on (the window was closed without
  // leaving, or another front end started it) is shown as it is.
  if (services_.engine) {
    if (const auto live = services_.engine->Attach()) AdoptTunnel(*live);
  }

  StartSessionUpkeep();
}

// ------------------------------------------------------------------ list

void CTesvorClientDlg::SetupServerList() {
  CListCtrlEx* list = ui_->serverList;
  list->SetupServerColumns(&servers_);
  // A reset of the model resets the header too.
  connect(&servers_, &QAbstractItemModel::modelReset, list, [list] { list->SetupServerColumns(nullptr); });
  list->viewport()->installEventFilter(this);
  list->installEventFilter(this);
  connect(&latency_, &LatencyTest::finished, this, [this](bool enableLatencyButton) {
    Trace("latencies shown");
    ui_->pingButton->setEnabled(enableLatencyButton && LatencyButtonMayEnable());
  });
}

void CTesvorClientDlg::FillServerList() {
  if (auto record = servers_.FillServerList()) {
    userRecord_ = *record;
    ShowAccount(userRecord_);
  }
}

void CTesvorClientDlg::StartLatencyTest() {
  if (!latency_.StartLatencyTest(&servers_, [] { return app::ExitPending().load() != 0; },
                                 [this] { return phase_ != TunnelPhase::kIdle; }))
    return;
  Trace("latency test started");
  ui_->pingButton->setEnabled(false);
}

bool CTesvorClientDlg::LatencyButtonMayEnable() const {
  return phase_ == TunnelPhase::kIdle && !latency_.IsRunning() && ui_->serverList->isEnabled();
}

int CTesvorClientDlg::RowCount() const { return servers_.RowCount(); }

QString CTesvorClientDlg::RowText(int row, int column) const {
  return QString::fromStdString(servers_.Text(row, column));
}

quint32 CTesvorClientDlg::RowAddress(int row) const { return servers_.AddressNumber(row); }

std::vector<int> CTesvorClientDlg::SelectedRows() const {
  std::vector<int> rows;
  for (const QModelIndex& index : ui_->serverList->selectionModel()->selectedRows()) rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

int CTesvorClientDlg::LastSelectedRow() const {
  const auto rows = SelectedRows();
  return rows.empty() ? 0 : rows.back();
}

void CTesvorClientDlg::ClearRowState(int row) {
  const QModelIndex index = servers_.index(row, 0);
  ui_->serverList->selectionModel()->select(index, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
  if (ui_->serverList->currentIndex().row() == row)
    ui_->serverList->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
}

bool CTesvorClientDlg::ListTakesClicks() const {
  return phase_ == TunnelPhase::kIdle && ui_->serverList->isEnabled();
}

bool CTesvorClientDlg::eventFilter(QObject* watched, QEvent* event) {
  // From the keyboard: moving to a row picks it as a click does, Enter on
  // a row does what a double click does. (The list only moving its focus
  // to the first row picks nothing.)
  if (watched == ui_->serverList && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      const QModelIndex current = ui_->serverList->currentIndex();
      if (current.isValid()) OnServerActivated(current.row());
      return true;
    }
  }
  if (watched == ui_->serverList && event->type() == QEvent::KeyRelease) {
    switch (static_cast<QKeyEvent*>(event)->key()) {
      case Qt::Key_Up:
      case Qt::Key_Down:
      case Qt::Key_PageUp:
      case Qt::Key_PageDown:
      case Qt::Key_Home:
      case Qt::Key_End:
      case Qt::Key_Space: {
        const QModelIndex current = ui_->serverList->currentIndex();
        if (current.isValid()) OnServerClicked(current.row());
        break;
      }
      default:
        break;
    }
  }
  if (watched == ui_->serverList->viewport() && ListTakesClicks() &&
      (event->type() == QEvent::MouseButtonRelease || event->type() == QEvent::MouseButtonDblClick)) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton) {
      const QModelIndex index = ui_->serverList->indexAt(mouse->position().toPoint());
      const int row = index.isValid() ? index.row() : -1;
      // Once the list has updated its selection.
      const bool dbl = event->type() == QEvent::MouseButtonDblClick;
      QTimer::singleShot(0, this, [this, row, dbl] { dbl ? OnServerActivated(row) : OnServerClicked(row); });
    }
  }
  return QDialog::eventFilter(watched, event);
}

void CTesvorClientDlg::OnServerClicked(int row) {
  // A click that was queued before the list went grey picks nothing.
  if (!ListTakesClicks()) return;
  if (row >= 0 && row < RowCount()) {
    selectionMark_ = row;
    if (row == currentIndex_) return;
    currentIndex_ = row;
    const QString region = RowText(row, kColRegion);
    SetRouteChoices(region.isEmpty() ? 7 : settings::ParseDecimal(region.toStdString()));
    ui_->currentServer->setText(RowText(row, 0));
    SetStatus(Tr("str_un_connected"));
    return;
  }
  if (currentIndex_ >= 0) ClearRowState(currentIndex_);
  selectionMark_ = -1;
  currentIndex_ = -1;
  SetRouteChoices(-1);
  ui_->currentServer->setText(Tr("str_no"));
}

void CTesvorClientDlg::OnServerActivated(int row) {
  if (settings_.workModel != 0 || !ListTakesClicks()) return;
  if (row >= 0 && row < RowCount()) {
    OnServerClicked(row);
    Connect();
  } else {
    OnServerClicked(-1);
  }
}

// ------------------------------------------------------------------ choices

void CTesvorClientDlg::SetRouteChoices(int regionCode) {
  const auto choices = tunnel::RouteChoicesFor(regionCode < 0 ? std::nullopt : std::optional<int>(regionCode), TrS);
  QComboBox* combo = ui_->routeChoice;
  combo->clear();
  for (const auto& item : choices.items) combo->addItem(QString::fromStdString(item));
  combo->setCurrentIndex(choices.selected);
  ui_->routeTip->setText(QString::fromStdString(choices.tip));
}

void CTesvorClientDlg::OnRouteChoicePicked(int index) {
  if (auto tip = tunnel::RouteTipForItem(ui_->routeChoice->itemText(index).toStdString(), TrS))
    ui_->routeTip->setText(QString::fromStdString(*tip));
}

void CTesvorClientDlg::OnTypeClicked(int type) {
  selectedType_ = type;
  const char* tip = type == tunnel::kTypePptp        ? "str_con_type_tip_0"
                    : type == tunnel::kTypeL2tp      ? "str_con_type_tip_1"
                    : type == tunnel::kTypeOpenVpnUdp ? "str_con_type_tip_2"
                                                      : "str_con_type_tip_3";
  ui_->typeTip->setText(Tr(tip));
}

void CTesvorClientDlg::SetAllowedConnectionTypes() {
  for (QRadioButton* r : {ui_->typePptp, ui_->typeL2tp, ui_->typeUdp, ui_->typeTcp}) {
    r->setAutoExclusive(false);
    r->setChecked(false);
    r->setAutoExclusive(true);
  }
  const auto allowed = servers::SetAllowedConnectionTypes(accountType_, session::ConnectionType());
  if (!allowed.openVpnEnabled) {
    ui_->typeUdp->setEnabled(false);
    ui_->typeTcp->setEnabled(false);
  }
  selectedType_ = allowed.selectedType;
  if (auto* radio = qobject_cast<QRadioButton*>(FindControl(this, allowed.checkedRadio))) radio->setChecked(true);
  ui_->typeTip->setText(Tr(allowed.tipKey.c_str()));
}

void CTesvorClientDlg::SetButtonText(const char* key) { ui_->connectButton->setText(Tr(key)); }

void CTesvorClientDlg::Trace(const QString& what) const {
  if (!trace_) return;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  std::fprintf(stderr, "marevo-trace %.6f %s\n", std::chrono::duration<double>(now).count(),
               what.toUtf8().constData());
  std::fflush(stderr);
}

void CTesvorClientDlg::SetStatus(const QString& text) {
  Trace("status " + text);
  ui_->statusLine->setText(text);
  emit statusShown(text);
}

void CTesvorClientDlg::ApplyStateTexts() {
  switch (phase_) {
    case TunnelPhase::kIdle: SetStatus(Tr("str_un_connected")); break;
    case TunnelPhase::kConnecting: SetStatus(Tr("str_connecting")); break;
    case TunnelPhase::kConnected: SetStatus(Tr("str_connect_ok")); break;
    case TunnelPhase::kDisconnecting: SetStatus(Tr("str_disconnecing")); break;
    case TunnelPhase::kReconnecting: SetStatus(Tr(held_ ? "str_link_held" : "str_reconnecting")); break;
  }
  if (settings_.workModel == 0) {
    const bool up = phase_ == TunnelPhase::kConnected || phase_ == TunnelPhase::kReconnecting;
    SetButtonText(up ? "str_disconnected_btn" : "str_connect_btn");
  } else {
    SetButtonText(autoSwitchActive_ ? "str_stop_btn" : "str_start_btn");
  }
}

// ------------------------------------------------------------------ connect

void CTesvorClientDlg::OnConnectButton() {
  Trace("press");
  if (settings_.workModel == 0) {
    // A tunnel that is coming back is taken down as one that is up.
    if (phase_ == TunnelPhase::kConnected || phase_ == TunnelPhase::kReconnecting) {
      Disconnect();
    } else {
      Connect();
    }
  } else if (autoSwitchActive_) {
    StopAutoSwitch();
  } else {
    StartAutoSwitch();
  }
}

void CTesvorClientDlg::Connect() {
  // One tunnel at a time: the button is grey meanwhile, and nothing else
  // (a double click, a key, the switch timer) starts a second one.
  if (phase_ != TunnelPhase::kIdle) return;
  if (currentIndex_ == -1) {
    (void)DoMessageBox(Tr("msg_choose_server"));
    return;
  }
  const std::string availability = RowText(currentIndex_, kColAvailability).left(kAvailabilityChars).toStdString();
  if (settings::ParseDecimal(availability) == -1) {
    (void)DoMessageBox(Tr("msg_server_unused"));
    return;
  }
  const QString region = RowText(currentIndex_, kColRegion);
  if (region.isEmpty()) return;

  tunnel::ConnectRequest request;
  request.serverRegion = RegionNameForCode(settings::ParseDecimal(region.toStdString()));
  routeChoiceText_ = ui_->routeChoice->currentText().toStdString();
  selectedRouteMode_ = tunnel::RouteModeForChoice(routeChoiceText_, TrS);
  nasIp_ = servers::DottedAddress(RowAddress(currentIndex_));
  request.serverAddress = nasIp_;
  if (selectedType_ == tunnel::kTypeOpenVpnUdp) request.serverPort = RowText(currentIndex_, kColUdpPort).toStdString();
  if (selectedType_ == tunnel::kTypeOpenVpnTcp) request.serverPort = RowText(currentIndex_, kColTcpPort).toStdString();
  request.connectionType = selectedType_;
  request.routeMode = selectedRouteMode_;
  switch (selectedType_) {
    case tunnel::kTypePptp:
    case tunnel::kTypeL2tp:
    case tunnel::kTypeOpenVpnUdp:
    case tunnel::kTypeOpenVpnTcp:
      break;
    default:
      (void)DoMessageBox(Tr("msg_err_comtype"));
      return;
  }
  request.regionCode = settings::ParseDecimal(region.toStdString());
  request.credentials = tunnel::Credentials(session::UserName(), session::Password());
  // What the service does with the tunnel after a drop, and its leak
  // protection: read now, so a change in the settings counts from the next
  // connect.
  const auto tunnelSettings = settings::LoadTunnelSettings();
  const bool openVpn = selectedType_ == tunnel::kTypeOpenVpnUdp || selectedType_ == tunnel::kTypeOpenVpnTcp;
  request.reconnect = tunnelSettings.autoReconnect;
  request.reconnectInterval = tunnelSettings.reconnectInterval;
  request.guard = openVpn ? tunnelSettings.leakProtect : tunnelSettings.leakProtectDialup;
  request.allowLan = tunnelSettings.allowLan;
  session::SetConnectionType(selectedType_);
  phase_ = TunnelPhase::kConnecting;
  if (services_.engine) services_.engine->StartConnect(request);
  ui_->connectButton->setEnabled(false);
  ui_->pingButton->setEnabled(false);
  ui_->serverList->setEnabled(false);
  SetStatus(Tr("str_connecting"));
}

void CTesvorClientDlg::ReportStatus(const QString& text) {
  // The status line takes as much as it always did, whatever the words.
  constexpr qsizetype kStatusChars = 2047;
  SetStatus(text.left(kStatusChars));
}

void CTesvorClientDlg::OnConnected(const std::string& framedIp) {
  Trace("tunnel up told");
  if (phase_ == TunnelPhase::kReconnecting) {
    // Back after a drop: said in the status line and the tooltip, without a
    // second note of the same episode and without hiding the window.
    phase_ = TunnelPhase::kConnected;
    held_ = false;
    framedIp_ = framedIp;
    settings::WriteSetting("framedip", framedIp_);
    ApplyStateTexts();
    (void)tray_.SetTooltipText(Tr("str_connect_ok"));
    if (tray_.Menu()) tray_.CustomizeMenu(tray_.Menu());
    if (app::ExitPending().load() != 0) Disconnect();
    return;
  }
  phase_ = TunnelPhase::kConnected;
  framedIp_ = framedIp;
  ui_->connectButton->setEnabled(true);
  for (QRadioButton* r : {ui_->typePptp, ui_->typeL2tp, ui_->typeUdp, ui_->typeTcp}) r->setEnabled(false);
  ui_->pingButton->setEnabled(false);
  ui_->routeChoice->setEnabled(false);
  // What the user waits for comes first: the status line and the button say
  // it before the settings file is written (each write waits for the disk).
  SetStatus(Tr("str_connect_ok"));
  if (settings_.workModel == 0) {
    SetButtonText("str_disconnected_btn");
  } else if (autoSwitchActive_) {
    switchTimer_.start(std::max(settings_.switchInterval, kMinSwitchSeconds) * 1000);
  }

  QString note;
  if (currentIndex_ != -1 && !RowText(currentIndex_, 0).isEmpty())
    note = QLatin1Char('[') + RowText(currentIndex_, 0) + QLatin1Char(']');
  note += Tr("str_connect_ok");
  ShowTrayNote(note, true);
  // Written once the texts above are on the screen; the values are this
  // tunnel's even if it is gone by then.
  QTimer::singleShot(0, this, [nasIp = nasIp_, framedIp = framedIp_] {
    settings::WriteSetting("nasip", nasIp);
    settings::WriteSetting("framedip", framedIp);
  });
  if (tray_.Menu()) tray_.CustomizeMenu(tray_.Menu());
  // Leaving was asked for while the tunnel came up: it goes down again now.
  if (app::ExitPending().load() != 0) Disconnect();
}

void CTesvorClientDlg::AdoptTunnel(const tunnel::LiveTunnel& live) {
  for (int row = 0; row < RowCount(); ++row) {
    if (servers::DottedAddress(RowAddress(row)) == live.serverAddress) {
      currentIndex_ = selectionMark_ = row;
      ui_->currentServer->setText(RowText(row, 0));
      break;
    }
  }
  nasIp_ = live.serverAddress;
  selectedType_ = live.connectionType;
  selectedRouteMode_ = live.routeMode;
  session::SetConnectionType(live.connectionType);
  const int radio = live.connectionType == tunnel::kTypePptp       ? servers::kRadioPptp
                    : live.connectionType == tunnel::kTypeL2tp     ? servers::kRadioL2tp
                    : live.connectionType == tunnel::kTypeOpenVpnUdp ? servers::kRadioOpenVpnUdp
                                                                   : servers::kRadioOpenVpnTcp;
  if (auto* r = qobject_cast<QRadioButton*>(FindControl(this, radio))) r->setChecked(true);
  ui_->connectButton->setEnabled(live.connected);
  ui_->pingButton->setEnabled(false);
  ui_->serverList->setEnabled(false);
  ui_->routeChoice->setEnabled(false);
  for (QRadioButton* r : {ui_->typePptp, ui_->typeL2tp, ui_->typeUdp, ui_->typeTcp}) r->setEnabled(false);
  phase_ = live.reconnecting ? TunnelPhase::kReconnecting
           : live.connected  ? TunnelPhase::kConnected
                             : TunnelPhase::kConnecting;
  held_ = live.held;
  if (live.reconnecting) ui_->connectButton->setEnabled(true);
  framedIp_ = live.framedIp;
  ApplyStateTexts();
  if (tray_.Menu()) tray_.CustomizeMenu(tray_.Menu());
}

void CTesvorClientDlg::EnableAfterOutcome() {
  ui_->connectButton->setEnabled(true);
  ui_->typePptp->setEnabled(true);
  ui_->typeL2tp->setEnabled(true);
  const bool openVpn = accountType_ != "free";
  ui_->typeUdp->setEnabled(openVpn);
  ui_->typeTcp->setEnabled(openVpn);
  ui_->pingButton->setEnabled(true);
  ui_->serverList->setEnabled(true);
  ui_->routeChoice->setEnabled(true);
}

void CTesvorClientDlg::OnReconnecting(bool automatic) {
  // One note per episode: the drop; tries that fail in between say nothing.
  if (phase_ == TunnelPhase::kConnected || phase_ == TunnelPhase::kConnecting) {
    ShowTrayNote(Tr(automatic ? "str_reconnecting" : "str_link_held"), false);
  } else if (phase_ != TunnelPhase::kReconnecting) {
    return;  // going down on request, or down already
  }
  phase_ = TunnelPhase::kReconnecting;
  held_ = !automatic;
  // The button takes the tunnel down, as while it is up.
  ui_->connectButton->setEnabled(true);
  ApplyStateTexts();
  if (tray_.Menu()) tray_.CustomizeMenu(tray_.Menu());
}

void CTesvorClientDlg::OnConnectFailed(const QString& message) {
  phase_ = TunnelPhase::kIdle;
  held_ = false;
  EnableAfterOutcome();
  SetStatus(message);
  // Leaving was asked for while the tunnel came up: nothing is left to wait for.
  if (app::ExitPending().load() != 0) {
    CloseSession();
    return;
  }
  if (settings_.workModel == 0) {
    SetButtonText("str_connect_btn");
    return;
  }
  if (!autoSwitchActive_) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char line[1024];
  std::snprintf(line, sizeof line, "服务器--%s %u:%u:%u %s\n", RowText(currentIndex_, 0).toStdString().c_str(),
                static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                static_cast<unsigned>(local.tm_sec), RowText(currentIndex_, kColAddress).toStdString().c_str());
  log::WriteLogLine(line);
  if (settings_.skipOnFailed == 1) {
    SwitchToNextServer();
  } else if (settings_.skipOnFailed == 0) {
    autoSwitchActive_ = false;
    SetButtonText("str_start_btn");
  }
}

void CTesvorClientDlg::OnDisconnected() {
  phase_ = TunnelPhase::kIdle;
  held_ = false;
  framedIp_.clear();
  switchTimer_.stop();
  EnableAfterOutcome();
  SetStatus(Tr("str_un_connected"));
  ShowTrayNote(Tr("str_disconnected"), false);
  if (settings_.workModel == 0) {
    SetButtonText("str_connect_btn");
  } else if (!autoSwitchActive_) {
    SetButtonText("str_start_btn");
  } else {
    SwitchToNextServer();
  }
  if (tray_.Menu()) tray_.CustomizeMenu(tray_.Menu());
  if (app::ExitPending().load() != 0) CloseSession();
}

void CTesvorClientDlg::Disconnect() {
  switchTimer_.stop();
  if (phase_ != TunnelPhase::kConnected && phase_ != TunnelPhase::kReconnecting) return;
  phase_ = TunnelPhase::kDisconnecting;
  ShowTrayNote(Tr("str_disconnecing"), false);
  if (services_.engine) services_.engine->StartDisconnect(selectedType_);
  ui_->connectButton->setEnabled(false);
}

// ------------------------------------------------------------------ automatic

void CTesvorClientDlg::SwitchToNextServer() {
  const int n = RowCount();
  if (n <= 0) return;
  const int last = LastSelectedRow();
  if (currentIndex_ == last) {
    if (settings_.loopConnect != 0) {
      currentIndex_ = -1;
    } else {
      autoSwitchActive_ = false;
      SetButtonText("str_start_btn");
      return;
    }
  }
  for (const int row : SelectedRows()) {
    if (row > currentIndex_) {
      currentIndex_ = row;
      break;
    }
  }
  if (currentIndex_ != -1) {
    ui_->currentServer->setText(RowText(currentIndex_, 0));
    Connect();
  }
}

void CTesvorClientDlg::StartAutoSwitch() {
  char line[2048];
  std::snprintf(line, sizeof line, "XJ连接失败: 路由类型:%s 连接方式:%s\n", routeChoiceText_.c_str(),
                servers::ConnectionTypeName(selectedType_).c_str());
  log::WriteLogLine(line);
  log::WriteLogLine("-------------------------------------");
  currentIndex_ = -1;
  SwitchToNextServer();
  if (currentIndex_ != -1) {
    autoSwitchActive_ = true;
    SetButtonText("str_stop_btn");
  }
}

void CTesvorClientDlg::StopAutoSwitch() {
  autoSwitchActive_ = false;
  if (phase_ == TunnelPhase::kConnected || phase_ == TunnelPhase::kReconnecting) {
    Disconnect();
  } else {
    // Nothing to wait for: back to idle now.
    SetButtonText("str_start_btn");
  }
}

void CTesvorClientDlg::ApplyWorkMode(int workModel, int switchInterval, int skipOnFailed, int rememberLog,
                                     int loopConnect) {
  settings_.workModel = workModel;
  settings_.switchInterval = std::min(switchInterval, settings::kMaxSwitchIntervalSeconds);
  settings_.skipOnFailed = skipOnFailed;
  settings_.rememberLog = rememberLog;
  settings_.loopConnect = loopConnect;
  if (workModel == 0) {
    ui_->serverList->setSelectionMode(QAbstractItemView::SingleSelection);
    SetButtonText("str_connect_btn");
  } else {
    ui_->serverList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    SetButtonText("str_start_btn");
  }
  settings::WriteSetting("workmodel", workModel == 0 ? "0" : "1");
  settings::WriteSetting("switch_interval", std::to_string(settings_.switchInterval));
  settings::WriteSetting("skip_onfailed", std::to_string(skipOnFailed));
  settings::WriteSetting("rmb_log", std::to_string(rememberLog));
  settings::WriteSetting("loop_connect", std::to_string(loopConnect));
}

int CTesvorClientDlg::SwitchIntervalInUse() const {
  return std::clamp(settings_.switchInterval, kMinSwitchSeconds, settings::kMaxSwitchIntervalSeconds);
}

void CTesvorClientDlg::StartTapRemoval() {
  if (services_.engine) services_.engine->StartTapRemoval();
}

// ------------------------------------------------------------------ leaving

void CTesvorClientDlg::RequestExit() {
  // A tunnel that is coming up counts as up: the program ends once it has
  // come up and gone down again, or failed.
  if (phase_ != TunnelPhase::kIdle) {
    if (DoMessageBox(Tr("msg_node_linked"), QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Question) !=
        QMessageBox::Ok)
      return;
    autoSwitchActive_ = false;
    app::ExitPending().store(1);
    latency_.ExitPendingChanged();
    StopSessionUpkeep();
    hide();
    if (phase_ == TunnelPhase::kConnecting) {
      // Nobody waits for a tunnel that is about to be taken down: the
      // connect is given up, and its failure closes the session.
      phase_ = TunnelPhase::kDisconnecting;
      if (services_.engine) services_.engine->StartDisconnect(selectedType_);
      return;
    }
    Disconnect();
    return;
  }
  if (DoMessageBox(Tr("msg_sure_exit"), QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Question) !=
      QMessageBox::Ok)
    return;
  StopSessionUpkeep();
  hide();
  CloseSession();
}

void CTesvorClientDlg::EndNow(std::chrono::milliseconds grace) {
  autoSwitchActive_ = false;
  app::ExitPending().store(1);
  latency_.ExitPendingChanged();
  StopSessionUpkeep();
  hide();
  if (phase_ == TunnelPhase::kIdle) {
    CloseSession();
    return;
  }
  // Up or coming up: taken down now; the outcome closes the session, or the
  // grace runs out first.
  if (phase_ != TunnelPhase::kDisconnecting && services_.engine) services_.engine->StartDisconnect(selectedType_);
  phase_ = TunnelPhase::kDisconnecting;
  endTimer_.start(grace);
}

int CTesvorClientDlg::UseIpsec() { return services_.engine ? services_.engine->UseIpsec() : 0; }

bool CTesvorClientDlg::SetUseIpsec(int use) { return services_.engine && services_.engine->SetUseIpsec(use); }

int CTesvorClientDlg::StartDnsFlush() { return services_.engine ? services_.engine->StartDnsFlush() : ENOSYS; }

void CTesvorClientDlg::CloseSession() {
  // Once: the tunnel's outcome and the end of the grace may both ask.
  if (sessionClosed_) return;
  sessionClosed_ = true;
  endTimer_.stop();
  settings::SaveSettings(UseIpsec());
  if (fs::PathExists(paths::kUsrDb)) {
    login::CredentialRecord record;
    if (login::ReadCredentials(paths::kUsrDb, record)) {
      login::FillRecord(record, net::LoginUserName(), net::LoginPassword(), login::AutoLoginChoice().load() != 0,
                        login::RememberPasswordChoice().load() != 0);
      record.connectionType = session::ConnectionType();
      if (!login::WriteCredentials(paths::kUsrDb, record))
        std::fprintf(stderr, "marevo: cannot rewrite %s\n", paths::kUsrDb);
    }
  }
  net::ClearLoginSession();
  session::ClearLogin();  // the password's memory is overwritten too
  if (services_.engine) services_.engine->CloseSession();
  DeletePopNote();
  switchTimer_.stop();
  balloonTimer_.stop();
  selectedRouteMode_ = 0;
  selectedType_ = 1;
  currentIndex_ = -1;
  ResetAccountFields();
  accountType_.clear();
  tray_.RemoveIcon();
  done(QDialog::Rejected);
  emit sessionClosed();
}

void CTesvorClientDlg::closeEvent(QCloseEvent* event) {
  event->ignore();
  RequestExit();
}

void CTesvorClientDlg::keyPressEvent(QKeyEvent* event) {
  // Neither Enter nor Escape closes the main window.
  switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      event->accept();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

void CTesvorClientDlg::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // Minimising sends the window to the tray, where there is one.
  if (event->type() == QEvent::WindowStateChange && isMinimized() && tray_.Enabled()) {
    QTimer::singleShot(0, this, [this] { ShowTrayNote(QString(), true); });
  }
}

// ------------------------------------------------------------------ tray

void CTesvorClientDlg::ShowTrayNote(const QString& text, bool hideWindow) {
  if (!trayCreated_) {
    trayCreated_ = true;
    (void)tray_.Create(this, text, appIcon_, kTrayIconId, true);
    UpdateWindowMenu();
  } else {
    (void)tray_.SetTooltipText(text);
  }
  balloonTimer_.start();
  emit trayNoteShown(text, hideWindow);
  if (hideWindow) {
    // Without a tray a hidden window could not be reached again.
    if (tray_.Enabled()) {
      hide();
    } else {
      showMinimized();
    }
  } else if (app::ExitPending().load() == 0) {
    // Once leaving is confirmed the window stays hidden while the tunnel
    // goes down.
    if (isMinimized()) showNormal();
    show();
  }
}

void CTesvorClientDlg::OnCommand(int id) {
  switch (id) {
    case kCmdAbout:
      OpenAboutBox();
      break;
    case kCmdAdvancedSettings:
      showNormal();
      OpenAdvancedSettings();
      break;
    case kCmdAutoSwitch:
      OpenAutoSwitchSettings();
      break;
    case kCmdExit:
      RequestExit();
      break;
    case kCmdLanguageCht:
    case kCmdLanguageChs:
    case kCmdLanguageEng: {
      bool& flag = id == kCmdLanguageChs ? langChs_ : id == kCmdLanguageCht ? langCht_ : langEng_;
      if (flag) return;
      langChs_ = langCht_ = langEng_ = false;
      flag = true;
      const std::string code = id == kCmdLanguageChs ? "chs" : id == kCmdLanguageCht ? "cht" : "eng";
      ApplyLanguage(code);
      settings::WriteSetting("language", code);
      break;
    }
    default:
      break;
  }
}

// ------------------------------------------------------------------ language

void CTesvorClientDlg::ApplyLanguage(const std::string& code) {
  update();
  lang::SetLanguage(code);
  lang::LoadStringTable();
  // Whatever route the switch took, the tray menu ticks the language shown,
  // and the toolkit's own texts (box buttons) and the font follow it.
  langChs_ = code == "chs";
  langCht_ = code == "cht";
  langEng_ = !langChs_ && !langCht_;
  CTesvorClientApp::ApplyToolkitLanguage(code);
  ApplyDialogTexts(this, "IDD_TESVORCLIENT_DIALOG", paths::kProgramVersion);
  (void)tray_.ResetTooltip();
  if (ui_->typePptp->isChecked()) {
    ui_->typeTip->setText(Tr("str_con_type_tip_0"));
  } else if (ui_->typeL2tp->isChecked()) {
    ui_->typeTip->setText(Tr("str_con_type_tip_1"));
  } else if (ui_->typeUdp->isChecked()) {
    ui_->typeTip->setText(Tr("str_con_type_tip_2"));
  } else if (ui_->typeTcp->isChecked()) {
    ui_->typeTip->setText(Tr("str_con_type_tip_3"));
  }
  // The server of a tunnel that is up or changing, or of an automatic run,
  // stays current: the window goes on with it.
  const bool busy = phase_ != TunnelPhase::kIdle || autoSwitchActive_;
  if (currentIndex_ != -1 && !busy) {
    ClearRowState(currentIndex_);
    currentIndex_ = -1;
    selectionMark_ = -1;
  }
  SetRouteChoices(-1);
  ui_->currentServer->setText(currentIndex_ == -1 ? Tr("str_no") : RowText(currentIndex_, 0));
  ApplyStateTexts();
  ui_->serverList->ApplyColumnTitles();
  UpdateAccessibleNames();
  RefreshAccount();
}

void CTesvorClientDlg::UpdateAccessibleNames() {
  UpdateWindowMenu();
  // Labels and buttons speak their own text; these controls have none.
  ui_->serverList->setAccessibleName(Tr("str_list_name").isEmpty() ? QStringLiteral("Servers") : Tr("str_list_name"));
  ui_->routeChoice->setAccessibleName(Tr("str_route_name").isEmpty() ? QStringLiteral("Routing")
                                                                     : Tr("str_route_name"));
  ui_->statusLine->setAccessibleDescription(QStringLiteral("status"));
  ui_->currentServer->setAccessibleDescription(QStringLiteral("current server"));
  ui_->typeTip->setAccessibleDescription(QStringLiteral("connection type tip"));
  ui_->routeTip->setAccessibleDescription(QStringLiteral("routing tip"));
}

}  // namespace mv::ui
