// The main window's session upkeep, web panes, site links, pop-up notes,
// about box and settings dialogs.
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include <cerrno>

#include "app/language.h"
#include "app/settings.h"
#include "net/account.h"
#include "servers/latency.h"
#include "ui/about_dialog.h"
#include "ui/advance_setting_dialog.h"
#include "ui/dialog_texts.h"
#include "ui/html_view.h"
#include "ui/hyperlink.h"
#include "ui/main_dialog.h"
#include "ui/message_box.h"
#include "ui/setting_dialog.h"
#include "ui/tray_icon.h"
#include "ui/window_upkeep.h"

namespace mv::ui {
namespace {

QString Tr(const char* key) { return QString::fromStdString(lang::Translate(key)); }

// Text of a translated key, or `fallback` when the table has none.
QString TrOr(const char* key, const char* fallback) {
  const QString t = Tr(key);
  return t.isEmpty() ? QString::fromUtf8(fallback) : t;
}

constexpr int kLatencyButton = 1021;
constexpr int kAccountFields[5] = {1076, 1008, 1009, 1010, 1011};

struct SitePage {
  int command;
  const char* path;
  const char* key;   // text of the link
  const char* text;  // when the table has none
};
// In the order the links stand in the window.
constexpr SitePage kSitePages[4] = {
    {1024, "/home.php", "str_site_home", "Home"},
    {1026, "/buy.php", "str_site_buy", "Buy"},
    {1025, "/member.php?mod=register", "str_site_register", "Register"},
    {1027, "/help.php", "str_site_help", "Help"},
};

constexpr const char* kPaneNames[3][2] = {
    {"str_pane_right", "Service news"}, {"str_pane_top", "Service banner"}, {"str_pane_left", "Service notices"}};

void SetField(QWidget* window, int id, const std::string& text) {
  if (QWidget* c = FindControl(window, id)) SetControlText(c, QString::fromStdString(text));
}

// The five account fields, the account kind and the message interval.
void ShowAccountFields(CTesvorClientDlg* window, WindowUpkeep* upkeep, const std::string& record) {
  const upkeep::AccountFields f = upkeep::ReadAccountFields(record, upkeep->notifyInterval);
  const std::string* texts[5] = {&f.userName, &f.plan, &f.traffic, &f.expiry, &f.lastLogin};
  for (int i = 0; i < 5; ++i) SetField(window, kAccountFields[i], *texts[i]);
  window->SetAccountType(f.accountType);
  upkeep->notifyInterval = f.notifyInterval;
}

void LocaliseSiteLinks(WindowUpkeep* upkeep) {
  for (std::size_t i = 0; i < upkeep->siteLinks.size(); ++i) {
    CHyperLink* link = upkeep->siteLinks[i];
    if (!link) continue;
    link->setText(TrOr(kSitePages[i].key, kSitePages[i].text));
    link->setAccessibleName(link->text());
  }
  for (std::size_t i = 0; i < upkeep->panes.size(); ++i)
    if (upkeep->panes[i]) upkeep->panes[i]->setAccessibleName(TrOr(kPaneNames[i][0], kPaneNames[i][1]));
}

// The service's own hosts: those of the addresses in use (site, panes, the
// accepted log-in page, whose folder the notes come from). The panes and the
// notes go to pages on them only.
QStringList ServiceHostsInUse(const addr::ServiceAddresses& addresses) {
  QStringList hosts;
  for (const std::string& a : {addresses.site, addresses.ad, net::AcceptedLoginUrl(), net::SiteBase()}) {
    const QString host = ServiceHost(QString::fromStdString(a));
    if (!host.isEmpty() && !hosts.contains(host)) hosts << host;
  }
  return hosts;
}

}  // namespace

// ------------------------------------------------------------------ reporter

UpkeepReporter::UpkeepReporter(QObject* target, Handlers handlers)
    : handlers_(std::move(handlers)), inbox_(ReportInbox::Create(target)) {}

template <typename F>
void UpkeepReporter::Post(F work) {
  (void)inbox_->Post(std::move(work));
}

void UpkeepReporter::Detach() { inbox_->Close(); }

void UpkeepReporter::OpenPopNote(const std::string& url) {
  // Each report carries its own handler: a report may end the session, and
  // with it this reporter, while it runs.
  Post([h = handlers_.openPopNote, url] { h(url); });
}
void UpkeepReporter::ShowAccountRecord(const std::string& record) {
  Post([h = handlers_.showAccountRecord, record] { h(record); });
}
void UpkeepReporter::HoldLatencyButton() {
  Post([h = handlers_.holdLatencyButton] { h(); });
}
void UpkeepReporter::ReleaseLatencyButton() {
  Post([h = handlers_.releaseLatencyButton] { h(); });
}
void UpkeepReporter::ShowMessage(const std::string& text) {
  Post([h = handlers_.showMessage, text] { h(text); });
}
void UpkeepReporter::AccountRefreshed() {
  Post([h = handlers_.accountRefreshed] { h(); });
}

// ------------------------------------------------------------------ state

WindowUpkeep* WindowUpkeep::Of(QObject* window) {
  if (auto* u = window->findChild<WindowUpkeep*>(QString(), Qt::FindDirectChildrenOnly)) return u;
  return new WindowUpkeep(window);
}

WindowUpkeep::WindowUpkeep(QObject* window) : QObject(window) {
  setObjectName(QStringLiteral("sessionUpkeep"));
  latencyRunCompleted = [] { return servers::ProbeFinished().load() != 0; };
}

WindowUpkeep::~WindowUpkeep() {
  if (reporter) reporter->Detach();
}

const char* SitePagePath(int command) {
  for (const SitePage& p : kSitePages)
    if (p.command == command) return p.path;
  return "";
}

// ------------------------------------------------------------------ panes

void CTesvorClientDlg::CreateWebPanes() {
  WindowUpkeep* u = WindowUpkeep::Of(this);
  for (int i = 0; i < 3; ++i) {
    if (u->panes[i]) continue;
    auto* view = new CShowHtmlView(this);
    if (view->CreateFromStatic(WindowUpkeep::kPaneIds[i], this)) u->panes[i] = view;
    else delete view;
  }
  // The site pages as links in the strip between the banner and the right
  // column, where a site's own links usually stand.
  if (!u->siteLinks[0]) {
    auto* strip = new QWidget(this);
    strip->setObjectName(QStringLiteral("siteLinks"));
    strip->setGeometry(430, 86, 426, 20);
    auto* layout = new QHBoxLayout(strip);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    layout->addStretch(1);
    const QString site = QString::fromStdString(serviceAddresses_.site);
    for (int i = 0; i < 4; ++i) {
      auto* link = new CHyperLink(strip);
      link->SetAutoSize(false);
      link->setProperty(kCtrlIdProperty, kSitePages[i].command);
      link->SetURL(site + QString::fromUtf8(kSitePages[i].path));
      layout->addWidget(link);
      u->siteLinks[i] = link;
    }
    strip->show();
  }
  LocaliseSiteLinks(u);
  // Right, top, left; loading does not hold the window up.
  const QString ad = QString::fromStdString(serviceAddresses_.ad);
  const QStringList hosts = ServiceHostsInUse(serviceAddresses_);
  for (int i = 0; i < 3; ++i) {
    if (!u->panes[i]) continue;
    u->panes[i]->SetServiceHosts(hosts);
    u->panes[i]->Navigate(ad + QString::fromUtf8(WindowUpkeep::kPanePages[i]));
  }
}

// ------------------------------------------------------------------ upkeep

// The user record of the log-in or refresh answer, read by FillServerList.
void CTesvorClientDlg::ShowAccount(const std::string& userRecord) {
  ShowAccountFields(this, WindowUpkeep::Of(this), userRecord);
}

void CTesvorClientDlg::StartSessionUpkeep() {
  WindowUpkeep* u = WindowUpkeep::Of(this);
  // The account fields were shown by FillServerList already.
  net::UpdateSiteBase();
  u->notes.SetServiceHosts(ServiceHostsInUse(serviceAddresses_));

  UpkeepReporter::Handlers h;
  h.openPopNote = [u](const std::string& url) {
    u->notes.SetNextUrl(QString::fromStdString(url));
    u->notes.OpenPopNote();
  };
  h.showAccountRecord = [this, u](const std::string& record) { ShowAccountFields(this, u, record); };
  h.holdLatencyButton = [this] {
    if (QWidget* b = FindControl(this, kLatencyButton)) b->setEnabled(false);
  };
  h.releaseLatencyButton = [this] {
    if (QWidget* b = FindControl(this, kLatencyButton)) b->setEnabled(LatencyButtonMayEnable());
  };
  h.showMessage = [](const std::string& text) { (void)DoMessageBox(QString::fromStdString(text)); };
  h.accountRefreshed = [this, u] {
    FillServerList();  // the account fields too
    if (u->latencyRunCompleted && u->latencyRunCompleted()) StartLatencyTest();
  };
  if (u->reporter) u->reporter->Detach();
  u->reporter = std::make_shared<UpkeepReporter>(u, std::move(h));
  if (!u->timersConnected) {
    u->timersConnected = true;
    connect(&u->messageFlagTimer, &QTimer::timeout, u, [u] { upkeep::StartMessageFlagWorker(u->reporter); });
    connect(&u->userInfoTimer, &QTimer::timeout, u, [u] { upkeep::StartUserInfoWorker(u->reporter); });
  }

  upkeep::StartMessageFlagWorker(u->reporter);
  if (u->notifyInterval > 0) {
    u->messageFlagTimer.setInterval(upkeep::MessageFlagPeriod(u->notifyInterval));
    u->messageFlagTimer.start();
  }
  if (upkeep::RefreshesUserInfo(accountType_)) {
    u->userInfoTimer.setInterval(upkeep::CurrentTimings().userInfoPeriod);
    u->userInfoTimer.start();
  }
}

void CTesvorClientDlg::StopSessionUpkeep() {
  WindowUpkeep* u = WindowUpkeep::Of(this);
  // Both timers stop whatever the account fields say by now: a refresh may
  // have changed the interval or the kind since they were started.
  u->messageFlagTimer.stop();
  DeletePopNote();
  u->userInfoTimer.stop();
  // Workers still running finish their request, but the session is over:
  // what they bring back is dropped.
  if (u->reporter) u->reporter->Detach();
  u->reporter.reset();
}

void CTesvorClientDlg::RefreshAccount() {
  WindowUpkeep* u = WindowUpkeep::Of(this);
  LocaliseSiteLinks(u);
  if (u->reporter) upkeep::StartAccountRefreshWorker(u->reporter, lang::CurrentLanguage());
}

void CTesvorClientDlg::ResetAccountFields() {
  for (int id : kAccountFields) SetField(this, id, "--");
  WindowUpkeep::Of(this)->notifyInterval = 0;
}

void CTesvorClientDlg::DeletePopNote() {
  WindowUpkeep* u = WindowUpkeep::Of(this);
  u->notes.DeletePopNote(u->notes.Current());
}

void CTesvorClientDlg::OnKillButton() {
  WindowUpkeep* u = WindowUpkeep::Of(this);
  if (!u->reporter) return;
  std::string framedIp = framedIp_;
  if (framedIp.empty()) framedIp = settings_.framedIp;
  upkeep::StartForceOfflineWorker(u->reporter, nasIp_, framedIp);
}

// ------------------------------------------------------------------ dialogs

namespace {

MainWindowCalls CallsInto(CTesvorClientDlg* window) {
  QPointer<CTesvorClientDlg> w(window);
  MainWindowCalls calls;
  calls.applyWorkMode = [w](int mode, int interval, int skip, int log, int loop) {
    if (w) w->ApplyWorkMode(mode, interval, skip, log, loop);
  };
  calls.startTapRemoval = [w] {
    if (w) w->StartTapRemoval();
  };
  calls.applyLanguage = [w](const std::string& code) {
    if (w) w->ApplyLanguage(code);
  };
  calls.useIpsec = [w] { return w ? w->UseIpsec() : 0; };
  calls.setUseIpsec = [w](int use) { return w && w->SetUseIpsec(use); };
  calls.flushDns = [w] { return w ? w->StartDnsFlush() : ENOENT; };
  calls.switchIntervalInUse = [w] { return w ? w->SwitchIntervalInUse() : 0; };
  return calls;
}

}  // namespace

void CTesvorClientDlg::SetupWindowMenu() {
  // Where there is no tray (a desktop without a notification area) its
  // menu is the only way to the about box, the automatic switching and
  // leaving from the menu: the window carries the same menu, on a button in
  // the strip above the account column.
  windowMenu_ = MakeCommandMenu([this](int id) { OnCommand(id); });
  windowMenu_->setObjectName(QStringLiteral("windowMenu"));
  connect(windowMenu_.get(), &QMenu::aboutToShow, this,
          [this] { CustomizeCommandMenu(windowMenu_.get(), Connected(), LanguageCommand()); });
  menuButton_ = new QToolButton(this);
  menuButton_->setObjectName(QStringLiteral("windowMenuButton"));
  menuButton_->setMenu(windowMenu_.get());
  menuButton_->setPopupMode(QToolButton::InstantPopup);
  menuButton_->setAutoRaise(true);
  menuButton_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  menuButton_->setStyleSheet(QStringLiteral("QToolButton { padding: 1px 16px 1px 4px; }"));
  menuButton_->move(10, 86);
  menuButton_->hide();
}

void CTesvorClientDlg::UpdateWindowMenu() {
  if (!menuButton_) return;
  menuButton_->setText(TrOr("str_menu", "Menu"));
  menuButton_->setAccessibleName(menuButton_->text());
  menuButton_->resize(menuButton_->sizeHint().width(), 22);
  CustomizeCommandMenu(windowMenu_.get(), Connected(), LanguageCommand());
  menuButton_->setVisible(!tray_.Enabled());
}

void CTesvorClientDlg::OpenAboutBox() {
  CAboutDlg dialog;
  dialog.exec();
}

void CTesvorClientDlg::OpenSettings() {
  CAdvanceSettingDialog dialog(CallsInto(this));
  dialog.exec();
}

void CTesvorClientDlg::OpenAdvancedSettings() {
  showNormal();
  raise();
  OpenSettings();
}

void CTesvorClientDlg::OpenAutoSwitchSettings() {
  CSettingDialog dialog(CallsInto(this));
  dialog.exec();
}

}  // namespace mv::ui
