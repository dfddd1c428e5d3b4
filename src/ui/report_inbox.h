#pragma once
// Hands reports made on worker threads to the thread of a QObject, in the
// order they were made. Reports wait in an inbox under our own lock and one
// queued wake-up at a time (a method invoked by name) tells the owner's
// thread to run them, so a sanitizer sees every hand-over and a worker never
// waits for the owner's thread. Once the inbox is closed, or its owner has
// gone, waiting and later reports are dropped.
#include <QObject>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace mv::ui {

class ReportInboxWaker;

class ReportInbox {
 public:
  using Report = std::function<void()>;

  // Made on `owner`'s thread; closes itself when `owner` goes.
  [[nodiscard]] static std::shared_ptr<ReportInbox> Create(QObject* owner);
  ~ReportInbox();
  ReportInbox(const ReportInbox&) = delete;
  ReportInbox& operator=(const ReportInbox&) = delete;

  // Any thread, never waits for the owner's thread. False when the report
  // was dropped because the inbox is closed.
  bool Post(Report report);

  // Any thread: drops waiting reports and every later one. Once it has
  // returned no report starts (one already running on the owner's thread
  // finishes).
  void Close();
  [[nodiscard]] bool IsClosed() const;

  // Owner's thread: runs the reports waiting now, in order. Safe to call
  // from inside a report (a nested event loop drains too).
  void Drain();

 private:
  friend class ReportInboxWaker;
  using Waker = ReportInboxWaker;
  ReportInbox() = default;
  void Shut(bool fromWaker);

  mutable std::mutex mutex_;
  std::deque<Report> reports_;
  Waker* waker_ = nullptr;  // null once closed
  bool wakePosted_ = false;
};

}  // namespace mv::ui
