#pragma once
// The pop-up note: a small topmost window in the bottom-right corner of the
// work area that shows one page of the service and closes itself after 15
// seconds. `PopNotes` keeps at most one of them for the main window.
#include <QBasicTimer>
#include <QDialog>
#include <QPointer>
#include <QList>
#include <QMargins>
#include <QRect>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

namespace Ui {
class PopDialog;
}

namespace mv::ui {

class CShowHtmlView;

class CPopWnd : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kDisplayTimer = 12;
  static constexpr int kWidth = 306;
  static constexpr int kHeight = 192;

  CPopWnd(const QString& url, const QRect& placement, QWidget* parent = nullptr);
  ~CPopWnd() override;

  // Puts the web view in place of control 1063 and loads the page; then the
  // icon, the caption, showing the window and the display timer. An empty
  // URL shows nothing.
  void Open();

  QString Url() const { return url_; }
  CShowHtmlView* View() const { return view_; }
  // The hosts of the service's addresses in use, for the note's view.
  void SetServiceHosts(const QStringList& hosts) { serviceHosts_ = hosts; }
  bool DisplayTimerRunning() const { return displayTimer_.isActive(); }

  // The placement of a note in a work area: its bottom-right corner one
  // pixel inside the area's, 306 x 192.
  static QRect Placement(const QRect& workArea);
  // How long a note stays; only tests change it.
  static void SetDisplayTimeForTest(std::chrono::milliseconds time);

 signals:
  // The note asks its owner to delete it (timer or close box).
  void closeRequested(CPopWnd* note);

 public slots:
  void reject() override;

 protected:
  void timerEvent(QTimerEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // Puts the whole window, frame included, on the placement.
  void Place();
  // Places it again when its frame is not the one it was placed with, or
  // it is not where it was put.
  void Settle();
  QMargins FrameNow() const;

  std::unique_ptr<Ui::PopDialog> ui_;
  CShowHtmlView* view_ = nullptr;
  QString url_;
  QRect placement_;
  QMargins placedFrame_;
  QStringList serviceHosts_;
  QBasicTimer displayTimer_;
};

// The main window's notes: the address of the next one and the one shown.
class PopNotes : public QObject {
  Q_OBJECT

 public:
  explicit PopNotes(QObject* parent = nullptr) : QObject(parent) {}
  ~PopNotes() override;

  void SetNextUrl(const QString& url) { nextUrl_ = url; }
  QString NextUrl() const { return nextUrl_; }
  // The hosts of the service's addresses in use, for the notes' views.
  void SetServiceHosts(const QStringList& hosts) { serviceHosts_ = hosts; }
  // Opens the stored address as the note (replacing a shown one at once)
  // and clears it; an empty address opens nothing.
  void OpenPopNote();
  // Deletes `note` if it is the current one and forgets it. (The deletion
  // itself waits for the event loop, as the note may be asking from inside
  // its own handlers; notes still waiting go with this object.)
  void DeletePopNote(CPopWnd* note);
  CPopWnd* Current() const { return current_; }

 private:
  QString nextUrl_;
  QStringList serviceHosts_;
  QPointer<CPopWnd> current_;
  QList<QPointer<CPopWnd>> retired_;
};

}  // namespace mv::ui

using mv::ui::CPopWnd;
