// Reports from worker threads reach the owner's thread in the order each
// worker made them, with one queued wake-up at a time, and none runs once
// the owner has gone (also when workers post while it is being destroyed).
#include <QCoreApplication>
#include <QEventLoop>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ui/report_inbox.h"

using mv::ui::ReportInbox;

namespace {

enum class OwnerGoes { Never, BeforeDrain, WhilePosting };

// Counts the wake-ups the owner's thread receives.
class WakeCounter : public QObject {
 public:
  int wakes = 0;
  bool eventFilter(QObject* receiver, QEvent* event) override {
    if (event->type() == QEvent::MetaCall && receiver->objectName() == QLatin1String("reportInbox")) ++wakes;
    return false;
  }
};

// An owner whose destructor waits until workers have posted while it runs,
// optionally closing the inbox first as the main window does.
class Owner : public QObject {
 public:
  std::shared_ptr<ReportInbox> inbox;
  bool closeFirst = false;
  std::atomic<bool>* dying = nullptr;
  std::atomic<int>* postsWhileDying = nullptr;
  ~Owner() override {
    if (closeFirst) inbox->Close();
    if (!dying) return;
    *dying = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (postsWhileDying->load() < 50 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
};

void ProcessAll() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

Q_DECLARE_METATYPE(OwnerGoes)

class ReportInboxTest : public QObject {
  Q_OBJECT

 private slots:
  void deliveryAcrossThreads_data();
  void deliveryAcrossThreads();
  void nestedLoopInsideAReportKeepsTheOrder();
  void closingInsideAReportDropsTheRest();
};

void ReportInboxTest::deliveryAcrossThreads_data() {
  QTest::addColumn<int>("threads");
  QTest::addColumn<int>("perThread");
  QTest::addColumn<bool>("drainWhilePosting");
  QTest::addColumn<OwnerGoes>("ownerGoes");
  QTest::addColumn<bool>("closeFirst");
  QTest::addColumn<int>("maxWakes");  // -1: any

  QTest::newRow("one worker, thread busy") << 1 << 2000 << false << OwnerGoes::Never << false << 1;
  QTest::newRow("eight workers, thread busy: one wake-up") << 8 << 500 << false << OwnerGoes::Never << false << 1;
  QTest::newRow("eight workers, drained while they post") << 8 << 3000 << true << OwnerGoes::Never << false << -1;
  QTest::newRow("owner gone with reports waiting") << 4 << 200 << false << OwnerGoes::BeforeDrain << false << 0;
  QTest::newRow("owner closes first, reports waiting") << 4 << 200 << false << OwnerGoes::BeforeDrain << true << 0;
  QTest::newRow("posted while the owner goes") << 4 << 2000 << true << OwnerGoes::WhilePosting << false << -1;
  QTest::newRow("posted while the owner closes and goes") << 4 << 2000 << true << OwnerGoes::WhilePosting << true << -1;
}

void ReportInboxTest::deliveryAcrossThreads() {
  QFETCH(int, threads);
  QFETCH(int, perThread);
  QFETCH(bool, drainWhilePosting);
  QFETCH(OwnerGoes, ownerGoes);
  QFETCH(bool, closeFirst);
  QFETCH(int, maxWakes);

  WakeCounter counter;
  qApp->installEventFilter(&counter);
  auto* owner = new Owner;
  owner->closeFirst = closeFirst;
  std::atomic<bool> dying{false};
  std::atomic<int> postsWhileDying{0};
  if (ownerGoes == OwnerGoes::WhilePosting) {
    owner->dying = &dying;
    owner->postsWhileDying = &postsWhileDying;
  }
  std::shared_ptr<ReportInbox> inbox = ReportInbox::Create(owner);
  owner->inbox = inbox;

  std::vector<std::vector<int>> seen(threads);  // owner's thread only
  bool ownerGone = false;
  bool ranAfterOwnerGone = false;
  std::atomic<bool> refusedThenAccepted{false};
  std::atomic<int> done{0};
  // Workers that post while the owner goes keep posting until it has gone.
  std::atomic<bool> stop{ownerGoes != OwnerGoes::WhilePosting};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      bool refused = false;
      for (int i = 0; i < perThread || !stop.load(); ++i) {
        const bool wasDying = dying.load();
        const bool ok = inbox->Post([&, t, i] {
          if (ownerGone) ranAfterOwnerGone = true;
          seen[t].push_back(i);
        });
        if (wasDying) ++postsWhileDying;
        if (ok && refused) refusedThenAccepted = true;
        refused = refused || !ok;
      }
      ++done;
    });
  }

  std::size_t delivered = 0;
  auto total = [&] {
    std::size_t n = 0;
    for (const auto& s : seen) n += s.size();
    return n;
  };
  if (drainWhilePosting) {
    while (done.load() < threads) {
      QCoreApplication::processEvents();
      if (ownerGoes == OwnerGoes::WhilePosting && !ownerGone && total() > 1000) {
        delete owner;  // workers keep posting while it goes
        ownerGone = true;
        delivered = total();
        stop = true;
      }
    }
  }
  // With the thread busy the workers end without ever waiting for it.
  for (auto& w : workers) w.join();
  if (ownerGoes == OwnerGoes::BeforeDrain) {
    delete owner;
    ownerGone = true;
    delivered = total();
  }
  ProcessAll();
  qApp->removeEventFilter(&counter);

  for (int t = 0; t < threads; ++t) {
    for (std::size_t k = 1; k < seen[t].size(); ++k) QVERIFY2(seen[t][k] == seen[t][k - 1] + 1, "order kept, nothing skipped");
  }
  QVERIFY(!refusedThenAccepted);
  if (ownerGoes == OwnerGoes::Never) {
    QCOMPARE(total(), std::size_t(threads) * std::size_t(perThread));
    QVERIFY(!inbox->IsClosed());
    delete owner;
    QVERIFY(inbox->IsClosed());
  } else {
    QVERIFY(ownerGone);
    QVERIFY(!ranAfterOwnerGone);
    QCOMPARE(total(), delivered);
    QVERIFY(inbox->IsClosed());
    QVERIFY(!inbox->Post([] {}));
    if (ownerGoes == OwnerGoes::WhilePosting) QVERIFY(postsWhileDying.load() > 0);
  }
  if (maxWakes >= 0) QCOMPARE(counter.wakes, maxWakes);
}

void ReportInboxTest::nestedLoopInsideAReportKeepsTheOrder() {
  // A report that opens a modal box runs a nested event loop: reports made
  // meanwhile still arrive, in order.
  QObject owner;
  auto inbox = ReportInbox::Create(&owner);
  std::vector<QString> log;
  std::thread worker;
  QEventLoop nested;
  QVERIFY(inbox->Post([&] {
    log.push_back("box opens");
    worker = std::thread([&] {
      (void)inbox->Post([&] { log.push_back("second"); });
      (void)inbox->Post([&] {
        log.push_back("third");
        nested.quit();
      });
    });
    nested.exec();
    log.push_back("box closed");
  }));
  QVERIFY(inbox->Post([&] { log.push_back("fourth"); }));  // made before the worker's
  QTRY_COMPARE(log.size(), std::size_t(5));
  worker.join();
  QCOMPARE(log, (std::vector<QString>{"box opens", "fourth", "second", "third", "box closed"}));
}

void ReportInboxTest::closingInsideAReportDropsTheRest() {
  // Leaving from inside a report: the reports behind it are not run.
  QObject owner;
  auto inbox = ReportInbox::Create(&owner);
  std::vector<int> ran;
  QVERIFY(inbox->Post([&] { ran.push_back(1); }));
  QVERIFY(inbox->Post([&] {
    ran.push_back(2);
    inbox->Close();
  }));
  QVERIFY(inbox->Post([&] { ran.push_back(3); }));
  ProcessAll();
  QCOMPARE(ran, (std::vector<int>{1, 2}));
  QVERIFY(!inbox->Post([&] { ran.push_back(4); }));
  ProcessAll();
  QCOMPARE(ran.size(), std::size_t(2));
  QVERIFY(owner.findChildren<QObject*>().isEmpty());  // the waker went with the close
}

QTEST_MAIN(ReportInboxTest)
#include "report_inbox_test.moc"
