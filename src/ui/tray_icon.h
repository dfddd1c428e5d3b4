#pragma once
// One icon in the notification area, in balloon mode: its tip is a fixed
// hint, status texts show as balloons. Without a notification area no icon
// is made and every operation does nothing.
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class QWidget;

namespace mv::ui {

// Commands of the tray menu (they reach the owner as ordinary commands).
inline constexpr int kCmdAbout = 16;
inline constexpr int kCmdAdvancedSettings = 1111;
inline constexpr int kCmdAutoSwitch = 1080;
inline constexpr int kCmdExit = 1052;
inline constexpr int kCmdLanguageCht = 1059;
inline constexpr int kCmdLanguageChs = 1060;
inline constexpr int kCmdLanguageEng = 1061;

// Field sizes of the icon's record, in UTF-16 units without the terminator.
inline constexpr int kTipChars = 127;
inline constexpr int kBalloonChars = 255;
inline constexpr int kTitleChars = 63;

// `text` cut to at most `units` UTF-16 units, never inside a surrogate pair.
QString CutToField(const QString& text, int units);

// The menu of the program's commands as the tray shows it: About (the
// default item), Advanced settings, Automatic switching, the languages and
// Exit. A chosen item calls `chosen` with its command. The window shows the
// same menu where there is no tray.
std::unique_ptr<QMenu> MakeCommandMenu(std::function<void(int id)> chosen);
// Texts from the language table; the settings items greyed while connected;
// the check mark on the current language (its command).
void CustomizeCommandMenu(QMenu* menu, bool connected, int languageCommand);

class DesktopNotes;

class CTrayIcon : public QObject {
  Q_OBJECT

 public:
  // What the icon shows now (for the owner and for tests).
  struct Record {
    bool tipFlag = false;
    bool infoFlag = false;
    QString tip;
    QString balloonText;
    QString balloonTitle;
  };

  CTrayIcon();
  ~CTrayIcon() override;

  // False (and the icon stays disabled) without a notification area or
  // without an owner.
  bool Create(QWidget* owner, const QString& text, const QIcon& icon, int id, bool balloonMode);
  bool SetTooltipText(const QString& text);
  bool ResetTooltip();
  void HideBalloon();
  void RemoveIcon();
  // 0 when `id` is not this icon's; 1 otherwise.
  int OnTrayNotification(int id, QSystemTrayIcon::ActivationReason reason);
  // Texts from the language table; the settings items greyed while connected;
  // the check mark on the current language.
  void CustomizeMenu(QMenu* menu);

  bool Enabled() const { return enabled_; }
  const Record& Current() const { return record_; }
  QMenu* Menu() const { return menu_.get(); }
  QSystemTrayIcon* Icon() const { return icon_.get(); }
  // The desktop's notification service the balloons go to; null without an
  // icon. Where the service is missing, the icon shows them itself.
  DesktopNotes* Notes() const { return notes_.get(); }

  // Asked when the menu is customised.
  std::function<bool()> isConnected;
  std::function<int()> currentLanguageCommand;

 signals:
  // A menu command chosen by the user.
  void command(int id);
  // The icon was activated (double click, or the host's activation).
  void activated();

 private:
  void BuildMenu();
  void Modify();
  void ShowBalloon();
  void TakeDownBalloon();

  bool enabled_ = false;
  bool balloonMode_ = false;
  int id_ = 0;
  QPointer<QWidget> owner_;
  Record record_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<DesktopNotes> notes_;
  bool iconBalloonShown_ = false;  // a balloon the icon drew itself
};

}  // namespace mv::ui
