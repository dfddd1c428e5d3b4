#include "ui/popup_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QTimerEvent>

#include <atomic>

#include "app/language.h"
#include "ui/dialog_texts.h"
#include "ui/html_view.h"
#include "ui/window_util.h"
#include "ui_pop_dialog.h"

namespace mv::ui {
namespace {

std::atomic<long long> displayMs{15000};

constexpr int kPageArea = 1063;

}  // namespace

CPopWnd::CPopWnd(const QString& url, const QRect& placement, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::PopDialog>()), url_(url), placement_(placement) {
  ui_->setupUi(this);
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setAttribute(Qt::WA_ShowWithoutActivating);
}

CPopWnd::~CPopWnd() = default;

QRect CPopWnd::Placement(const QRect& workArea) {
  const int right = workArea.right();
  const int bottom = workArea.bottom();
  return QRect(QPoint(right - kWidth, bottom - kHeight), QPoint(right, bottom)).adjusted(0, 0, -1, -1);
}

void CPopWnd::SetDisplayTimeForTest(std::chrono::milliseconds time) { displayMs = time.count(); }

void CPopWnd::Open() {
  Place();
  view_ = new CShowHtmlView(this);
  if (!view_->CreateFromStatic(kPageArea, this)) {
    delete view_;
    view_ = nullptr;
  }
  if (url_.isEmpty()) return;
  setWindowIcon(AppIcon());
  std::string caption = lang::LookupIds("IDD_DIALOG_POP");
  if (caption.empty() || caption == lang::kNotFound) caption = "消息";
  setWindowTitle(QString::fromStdString(caption));
  if (view_) {
    // Named by the caption only: the address carries the password's hash.
    view_->setAccessibleName(windowTitle());
    view_->SetServiceHosts(serviceHosts_);
    view_->setGeometry(rect());
    view_->Navigate(url_);
  }
  show();
  Settle();
  // Window managers frame (and may move) a window a moment after it is
  // shown, not always with an event that says so: look again a little
  // later. After that the user may move the note where they like.
  for (int ms : {100, 400, 1500})
    QTimer::singleShot(ms, this, [this] { Settle(); });
  displayTimer_.start(static_cast<int>(displayMs.load()), this);
}

void CPopWnd::Place() {
  placedFrame_ = windowHandle() ? windowHandle()->frameMargins() : QMargins();
  const QSize frame(placedFrame_.left() + placedFrame_.right(), placedFrame_.top() + placedFrame_.bottom());
  resize(placement_.size() - frame);
  // move() places the frame's corner.
  move(placement_.topLeft());
}

QMargins CPopWnd::FrameNow() const { return windowHandle() ? windowHandle()->frameMargins() : QMargins(); }

void CPopWnd::Settle() {
  if (FrameNow() != placedFrame_ || frameGeometry().topLeft() != placement_.topLeft()) Place();
}

void CPopWnd::timerEvent(QTimerEvent* event) {
  if (event->timerId() != displayTimer_.timerId()) return QDialog::timerEvent(event);
  displayTimer_.stop();
  close();
}

void CPopWnd::closeEvent(QCloseEvent* event) {
  // Closing goes the cancel way: the owner deletes the note.
  event->ignore();
  reject();
}

void CPopWnd::reject() { emit closeRequested(this); }

void CPopWnd::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  if (view_) view_->setGeometry(rect());
}

void CPopWnd::moveEvent(QMoveEvent* event) {
  QDialog::moveEvent(event);
  // The frame came (or changed) with this move: the corner moved with it.
  if (isVisible() && FrameNow() != placedFrame_) Place();
}

PopNotes::~PopNotes() {
  // Nothing of a note outlives its owner: its page would outlive the
  // browser engine's profile.
  delete current_.data();
  for (const QPointer<CPopWnd>& note : retired_) delete note.data();
}

void PopNotes::OpenPopNote() {
  const QString url = nextUrl_;
  nextUrl_.clear();
  if (url.isEmpty()) return;
  if (current_) DeletePopNote(current_);
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  auto* note = new CPopWnd(url, CPopWnd::Placement(area));
  note->SetServiceHosts(serviceHosts_);
  current_ = note;
  connect(note, &CPopWnd::closeRequested, this, &PopNotes::DeletePopNote);
  note->Open();
}

void PopNotes::DeletePopNote(CPopWnd* note) {
  if (!note || note != current_) return;
  current_ = nullptr;
  note->hide();
  // The note may be asking from inside its own handlers.
  note->deleteLater();
  retired_.removeAll(nullptr);
  retired_.append(note);
}

}  // namespace mv::ui
