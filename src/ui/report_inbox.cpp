#include "ui/report_inbox.h"

#include <utility>

namespace mv::ui {

// The owner's child that receives the wake-ups; it lives on the owner's
// thread, and its going closes the inbox.
class ReportInboxWaker : public QObject {
  Q_OBJECT

 public:
  ReportInboxWaker(QObject* owner, std::weak_ptr<ReportInbox> inbox) : QObject(owner), inbox_(std::move(inbox)) {
    setObjectName(QStringLiteral("reportInbox"));
  }
  ~ReportInboxWaker() override {
    if (auto inbox = inbox_.lock()) inbox->Shut(true);
  }

  Q_INVOKABLE void Wake() {
    if (auto inbox = inbox_.lock()) inbox->Drain();
  }

 private:
  const std::weak_ptr<ReportInbox> inbox_;
};

std::shared_ptr<ReportInbox> ReportInbox::Create(QObject* owner) {
  std::shared_ptr<ReportInbox> inbox(new ReportInbox);
  inbox->waker_ = new Waker(owner, inbox);
  return inbox;
}

// Not closed here: the last holder may be a worker while the owner goes on
// its own thread. A waker left behind finds no inbox and goes with its owner.
ReportInbox::~ReportInbox() = default;

bool ReportInbox::Post(Report report) {
  std::lock_guard lock(mutex_);
  if (!waker_) return false;
  reports_.push_back(std::move(report));
  if (!wakePosted_) {
    wakePosted_ = true;
    // The waker cannot go while we hold the lock: its destructor takes it.
    QMetaObject::invokeMethod(waker_, "Wake", Qt::QueuedConnection);
  }
  return true;
}

void ReportInbox::Close() { Shut(false); }

bool ReportInbox::IsClosed() const {
  std::lock_guard lock(mutex_);
  return waker_ == nullptr;
}

void ReportInbox::Shut(bool fromWaker) {
  std::deque<Report> dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  dropped.swap(reports_);
  // Under the lock the waker is still there (its destructor takes it); a
  // wake-up still queued dies with it.
  if (waker_ && !fromWaker) waker_->deleteLater();
  waker_ = nullptr;
}

void ReportInbox::Drain() {
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    // From here a new report queues a new wake-up, which also serves a
    // nested event loop run by one of the reports below.
    wakePosted_ = false;
    count = reports_.size();
  }
  // Only what was waiting: a flood of reports cannot keep the thread here.
  for (; count > 0; --count) {
    Report report;
    {
      std::lock_guard lock(mutex_);
      if (!waker_ || reports_.empty()) return;
      report = std::move(reports_.front());
      reports_.pop_front();
    }
    report();
  }
}

}  // namespace mv::ui

#include "report_inbox.moc"
