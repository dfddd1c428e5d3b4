#pragma once
// What the main window keeps for its session upkeep, web panes and pop-up
// notes: a child object of the window, found with `WindowUpkeep::Of`.
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "ui/popup_window.h"
#include "ui/report_inbox.h"
#include "upkeep/session_upkeep.h"

namespace mv::ui {

class CShowHtmlView;
class CHyperLink;

// Hands the workers' calls to the window's thread, in their order; nothing
// arrives once the window's upkeep has gone.
class UpkeepReporter final : public upkeep::UpkeepWindow {
 public:
  struct Handlers {
    std::function<void(const std::string& url)> openPopNote;
    std::function<void(const std::string& record)> showAccountRecord;
    std::function<void()> holdLatencyButton;
    std::function<void()> releaseLatencyButton;
    std::function<void(const std::string& text)> showMessage;
    std::function<void()> accountRefreshed;
  };
  // Made on `target`'s thread; reports run there.
  UpkeepReporter(QObject* target, Handlers handlers);
  void Detach();

  void OpenPopNote(const std::string& url) override;
  void ShowAccountRecord(const std::string& record) override;
  void HoldLatencyButton() override;
  void ReleaseLatencyButton() override;
  void ShowMessage(const std::string& text) override;
  void AccountRefreshed() override;

 private:
  template <typename F>
  void Post(F work);

  const Handlers handlers_;
  const std::shared_ptr<ReportInbox> inbox_;
};

class WindowUpkeep : public QObject {
  Q_OBJECT

 public:
  // The pane order of the window: right, top, left.
  static constexpr int kPaneIds[3] = {1031, 1006, 1049};
  static constexpr const char* kPanePages[3] = {"/right.php", "/top.php", "/left.php"};

  // The window's upkeep, made on first use.
  static WindowUpkeep* Of(QObject* window);
  ~WindowUpkeep() override;

  int notifyInterval = 0;
  QTimer messageFlagTimer;  // 1034
  QTimer userInfoTimer;     // 1036
  PopNotes notes;
  std::array<QPointer<CShowHtmlView>, 3> panes;
  std::array<QPointer<CHyperLink>, 4> siteLinks;  // home, buy, register, help
  // The workers' way back to the window; none outside a session, so a
  // worker that ends after the session drops its result.
  std::shared_ptr<UpkeepReporter> reporter;
  bool timersConnected = false;
  // Whether the last latency run has completed (the account refresh starts
  // a new one only then).
  std::function<bool()> latencyRunCompleted;

 private:
  explicit WindowUpkeep(QObject* window);
};

// The site pages of commands 1024 to 1027 ("" for other ids).
const char* SitePagePath(int command);

}  // namespace mv::ui
