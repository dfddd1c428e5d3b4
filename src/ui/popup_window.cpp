#include "ui/popup_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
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
    view_->setAccessibleName(windowTitle());
    view_->setAccessibleDescription(url_);
    view_->setGeometry(rect());
    view_->Navigate(url_);
  }
  show();
  Place();  // the frame is known once shown
  displayTimer_.start(static_cast<int>(displayMs.load()), this);
}

void CPopWnd::Place() {
  // The whole window, frame included, takes the placement.
  const QSize frame = frameGeometry().size() - geometry().size();
  resize(placement_.size() - frame);
  move(placement_.topLeft());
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

PopNotes::~PopNotes() { delete current_.data(); }

void PopNotes::OpenPopNote() {
  const QString url = nextUrl_;
  nextUrl_.clear();
  if (url.isEmpty()) return;
  if (current_) DeletePopNote(current_);
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  auto* note = new CPopWnd(url, CPopWnd::Placement(area));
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
}

}  // namespace mv::ui
