/*
 * Puts the program's icon in the notification area and keeps what it shows in a Record: the tip
 * and, in balloon mode, a balloon title and text. Create fills the record, builds the command menu
 * and shows the icon; SetTooltipText and ResetTooltip edit the record, and Modify pushes it to the
 * icon. Balloons go to the desktop's notification service when it is available and otherwise to
 * the icon's own message, and TakeDownBalloon closes whichever is up. Every method after Create is
 * gated on enabled_, which Create sets only when the icon became visible and RemoveIcon clears.
 */
#include "ui/tray_icon.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QWidget>

#include "app/language.h"
#include "ui/desktop_notes.h"

namespace mv::ui {
namespace {

// Looks a key up in the program's language table and turns the std::string answer into a QString.
QString Tr(const char* key) { return QString::fromStdString(lang::Translate(key)); }

// Milliseconds a balloon stays, as the icon's record asks.
constexpr int kBalloonTimeoutMs = 2000;

// A menu command with its key in the language table and the text shown until CustomizeCommandMenu
// finds a translation for that key.
struct MenuItem {
  int id;
  const char* idsKey;
  const char* resourceText;
};

// MakeCommandMenu picks these entries by index (0 About and the default item, 1 and 2 the settings
// items, 3 Exit after the separator), so reordering the table reorders the menu.
constexpr MenuItem kItems[] = {
    {kCmdAbout, "IDM_ABOUTBOX", "关于"},
    {kCmdAdvancedSettings, "ID_MENU_SETTING", "高级设置"},
    {kCmdAutoSwitch, "ID_MENU_AUTO_SWITCH", "自动切换"},
    {kCmdExit, "IDM_EXIT", "退出"},
};

// Each language is named in itself, so a user can find their own.
struct LanguageItem {
  int id;
  const char* text;
};
// The language names are never retranslated: CustomizeCommandMenu only replaces the texts of ids
// found in kItems.
constexpr LanguageItem kLanguages[] = {
    {kCmdLanguageChs, "简体中文"},
    {kCmdLanguageCht, "繁體中文"},
    {kCmdLanguageEng, "English"},
};

// A dynamic property on each command action holding its id; CustomizeCommandMenu skips every
// action without it.
constexpr const char* kCommandProperty = "trayCommand";

}  // namespace

// Example: a 130-unit text cut to 127 keeps units 0 to 126, but if unit 126 is a high surrogate
// its pair would be split, so only 126 units are kept. A text already within `units` comes back
// unchanged, and 0 units gives an empty string.
QString CutToField(const QString& text, int units) {
  if (text.size() <= units) return text;
  int n = units;
  if (n > 0 && text.at(n - 1).isHighSurrogate()) --n;
  return text.left(n);
}

std::unique_ptr<QMenu> MakeCommandMenu(std::function<void(int id)> chosen) {
  auto menu = std::make_unique<QMenu>();
  QMenu* root = menu.get();
  auto add = [root, &chosen](QMenu* into, int id, const QString& text) {
    QAction* action = into->addAction(text);
    // Each action is owned by the root menu, so all of them, the language items too, go when the
    // returned menu is deleted.
    action->setParent(root);
    action->setProperty(kCommandProperty, id);
    // The lambda copies `chosen` and the id, because `chosen` is a parameter that ends with this
    // function; the connection is bound to root and ends with the menu.
    QObject::connect(action, &QAction::triggered, root, [chosen, id] { chosen(id); });
    return action;
  };
  QAction* about = add(root, kItems[0].id, QString::fromUtf8(kItems[0].resourceText));
  root->setDefaultAction(about);
  add(root, kItems[1].id, QString::fromUtf8(kItems[1].resourceText));
  add(root, kItems[2].id, QString::fromUtf8(kItems[2].resourceText));
  // The object name is how CustomizeCommandMenu finds the submenu again to retitle it.
  QMenu* languages = root->addMenu(QStringLiteral("语言"));
  languages->setObjectName(QStringLiteral("languageMenu"));
  // The group makes the three checkable language items exclusive: checking one unchecks the
  // others.
  auto* group = new QActionGroup(languages);
  for (const LanguageItem& l : kLanguages) {
    QAction* action = add(languages, l.id, QString::fromUtf8(l.text));
    action->setCheckable(true);
    group->addAction(action);
  }
  root->addSeparator();
  add(root, kItems[3].id, QString::fromUtf8(kItems[3].resourceText));
  return menu;
}

// Example: connected true greys Advanced settings and Automatic switching; languageCommand
// kCmdLanguageEng checks English and unchecks both other languages, and 0 leaves none checked. A
// text is replaced only when the table gives a non-empty value other than lang::kNotFound, so an
// untranslated key keeps the built-in text.
void CustomizeCommandMenu(QMenu* menu, bool connected, int languageCommand) {
  const auto actions = menu->findChildren<QAction*>();
  for (QAction* action : actions) {
    const QVariant idValue = action->property(kCommandProperty);
    if (!idValue.isValid()) continue;
    const int id = idValue.toInt();
    for (const MenuItem& item : kItems) {
      if (item.id != id) continue;
      const std::string text = lang::LookupIds(item.idsKey);
      if (!text.empty() && text != lang::kNotFound) action->setText(QString::fromStdString(text));
    }
    if (id == kCmdAutoSwitch || id == kCmdAdvancedSettings) action->setEnabled(!connected);
    if (id == kCmdLanguageChs || id == kCmdLanguageCht || id == kCmdLanguageEng)
      action->setChecked(id == languageCommand);
  }
  if (QMenu* languages = menu->findChild<QMenu*>(QStringLiteral("languageMenu"))) {
    const std::string title = lang::LookupIds("ID_MENU_LANGUAGE");
    if (!title.empty() && title != lang::kNotFound) languages->setTitle(QString::fromStdString(title));
  }
}

CTrayIcon::CTrayIcon() = default;

// Goes through RemoveIcon, which does nothing when the icon was never shown.
CTrayIcon::~CTrayIcon() { RemoveIcon(); }

// The record is filled before the icon exists, the menu is attached, and Modify runs only once
// show() made the icon visible, since enabled_ comes from isVisible(). In balloon mode `text`
// becomes the balloon and the tip is the fixed double-click hint; otherwise `text` is the tip.
bool CTrayIcon::Create(QWidget* owner, const QString& text, const QIcon& icon, int id, bool balloonMode) {
  if (!owner || !QSystemTrayIcon::isSystemTrayAvailable()) return false;
  owner_ = owner;
  id_ = id;
  balloonMode_ = balloonMode;
  // A fresh record drops flags and texts left from an earlier Create.
  record_ = {};
  record_.tipFlag = true;
  record_.balloonTitle = CutToField(Tr("msg_tooltip_title"), kTitleChars);
  if (balloonMode) {
    record_.infoFlag = true;
    record_.tip = CutToField(Tr("msg_dclick_tip"), kTipChars);
    record_.balloonText = CutToField(text, kBalloonChars);
  } else {
    record_.tip = CutToField(text, kTipChars);
  }
  icon_ = std::make_unique<QSystemTrayIcon>(icon);
  notes_ = std::make_unique<DesktopNotes>();
  BuildMenu();
  icon_->setContextMenu(menu_.get());
  connect(icon_.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) { OnTrayNotification(id_, reason); });
  icon_->setToolTip(record_.tip);
  icon_->show();
  enabled_ = icon_->isVisible();
  if (enabled_) Modify();
  return enabled_;
}

// In balloon mode only the balloon text changes, so Modify shows the new status, or takes the
// balloon down when `text` is empty; otherwise the tip is replaced and infoFlag cleared, so no
// balloon is shown. The title is re-read each time to follow the current language.
bool CTrayIcon::SetTooltipText(const QString& text) {
  if (!enabled_) return false;
  if (balloonMode_) {
    record_.balloonText = CutToField(text, kBalloonChars);
  } else {
    record_.tipFlag = true;
    record_.infoFlag = false;
    record_.tip = CutToField(text, kTipChars);
  }
  record_.balloonTitle = CutToField(Tr("msg_tooltip_title"), kTitleChars);
  Modify();
  return true;
}

bool CTrayIcon::ResetTooltip() {
  if (!enabled_) return false;
  // The info flag stays: status balloons go on after a language change.
  record_.tipFlag = true;
  record_.tip = CutToField(Tr("msg_dclick_tip"), kTipChars);
  // Set straight on the icon instead of through Modify, so no balloon is shown or taken down here.
  icon_->setToolTip(record_.tip);
  if (menu_) CustomizeMenu(menu_.get());
  return true;
}

void CTrayIcon::HideBalloon() {
  // The texts are cleared even when disabled, so a later Modify has nothing to show.
  record_.balloonText.clear();
  record_.balloonTitle.clear();
  if (enabled_) TakeDownBalloon();
}

void CTrayIcon::RemoveIcon() {
  if (!enabled_) return;
  // Cleared first so that later calls return early; the balloon goes while notes_ and icon_ still
  // exist, and the icon is hidden before it is released.
  enabled_ = false;
  record_.tipFlag = record_.infoFlag = false;
  TakeDownBalloon();
  notes_.reset();
  if (icon_) icon_->hide();
  icon_.reset();
  menu_.reset();
}

// Returns 1 for every reason on this icon's id, also for ones that do nothing here.
int CTrayIcon::OnTrayNotification(int id, QSystemTrayIcon::ActivationReason reason) {
  if (id != id_) return 0;
  // The desktop's hosts report a left click as Trigger (they have no double
  // click of their own); either brings the window back.
  if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) {
    emit activated();
  } else if (reason == QSystemTrayIcon::Context && menu_) {
    CustomizeMenu(menu_.get());
  }
  return 1;
}

void CTrayIcon::CustomizeMenu(QMenu* menu) {
  // Missing callbacks count as not connected and as language 0, which leaves every language item
  // unchecked.
  CustomizeCommandMenu(menu, isConnected && isConnected(), currentLanguageCommand ? currentLanguageCommand() : 0);
}

void CTrayIcon::BuildMenu() {
  menu_ = MakeCommandMenu([this](int id) { emit command(id); });
  menu_->setObjectName(QStringLiteral("trayMenu"));
  // Retranslated each time before the menu shows, and once now so the first show already has the
  // right texts.
  connect(menu_.get(), &QMenu::aboutToShow, this, [this] { CustomizeMenu(menu_.get()); });
  CustomizeMenu(menu_.get());
}

void CTrayIcon::Modify() {
  if (!icon_) return;
  if (record_.tipFlag) icon_->setToolTip(record_.tip);
  // infoFlag is set only by a balloon-mode Create, so outside balloon mode nothing but the tip
  // changes.
  if (!record_.infoFlag) return;
  // An empty balloon text takes a showing balloon down; nothing new is shown.
  if (record_.balloonText.isEmpty()) {
    TakeDownBalloon();
  } else {
    ShowBalloon();
  }
}

void CTrayIcon::ShowBalloon() {
  // A balloon sent to the service leaves iconBalloonShown_ as it was; only the icon's own message
  // sets it, so TakeDownBalloon knows to clear that one.
  if (notes_ && notes_->Available()) {
    notes_->Show(record_.balloonTitle, record_.balloonText, kBalloonTimeoutMs);
    return;
  }
  icon_->showMessage(record_.balloonTitle, record_.balloonText, QSystemTrayIcon::Information, kBalloonTimeoutMs);
  iconBalloonShown_ = true;
}

// Closes both kinds, whichever is up; the flag is reset even when there was no icon to clear.
void CTrayIcon::TakeDownBalloon() {
  if (notes_) notes_->Close();
  // The icon's own balloon goes with an empty one.
  if (iconBalloonShown_ && icon_) icon_->showMessage(QString(), QString(), QSystemTrayIcon::NoIcon, 0);
  iconBalloonShown_ = false;
}

}  // namespace mv::ui
