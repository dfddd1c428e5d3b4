// The latency test object with a scripted prober: results reach the rows on
// the UI thread, the button rule after the test, leaving during a test, and
// a test object destroyed while its worker runs.
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <chrono>

#include "app/settings.h"
#include "servers/server_record.h"
#include "ui/latency_test.h"
#include "ui/server_list_model.h"
#include "ui_test_support.h"
#include "unit/servers/scripted_prober.h"

using mv::servers::testing::ScriptedProber;
using mv::ui::LatencyTest;
using mv::ui::ServerListModel;
namespace servers = mv::servers;

namespace {

// Runs LatencyTest against a ScriptedProber that the test keeps. Use builds the factory that
// LatencyTest calls for each run, and Forward wraps the shared prober in the owned IcmpProber that
// factory must return. Because the prober is shared, the test can still read tries, cancelled and
// targetCount after the LatencyTest has dropped its prober. AddRows fills a ServerListModel with
// one entry per address. The slots check that results from the worker land in the rows, that only
// one run goes at a time, that tries follow the settings, that the minimum duration holds, and
// that leaving or destruction cancels a hung run.
struct Forward : mv::platform::IcmpProber {
  explicit Forward(std::shared_ptr<ScriptedProber> p) : p(std::move(p)) {}
  int Run(std::span<const std::uint32_t> t, const mv::platform::EchoOptions& o,
          const std::function<void(std::size_t, const mv::platform::EchoChain&)>& d) override {
    return p->Run(t, o, d);
  }
  void Cancel() override { p->Cancel(); }
  // Shared by the test and by every Forward the factory makes.
  std::shared_ptr<ScriptedProber> p;
};

// The lambda captures the shared pointer, so the prober outlives any LatencyTest that used it.
LatencyTest::ProberFactory Use(const std::shared_ptr<ScriptedProber>& p) {
  // Each test run gets a fresh prober, as the system's would be.
  return [p]() -> std::unique_ptr<mv::platform::IcmpProber> {
    // Clears the flag a previous run set, so a later check of cancelled reflects only the run this
    // prober is made for.
    p->cancelled = false;
    return std::make_unique<Forward>(p);
  };
}

void AddRows(ServerListModel& model, std::initializer_list<const char*> addresses) {
  // The counter makes each name distinct (S0, S1, ...), while the addresses may repeat, as in
  // resultsReachTheRows.
  int i = 0;
  for (const char* a : addresses) {
    // A failed add fails the current test but returns only from AddRows.
    QVERIFY(model.AddServerEntry(std::string("r,香港|n,S") + std::to_string(i++) + "|a," + a + "|d,|u,1|l,1|c,2|p,1|q,2"));
  }
}

}  // namespace

class LatencyTestUiTest : public QObject {
  Q_OBJECT

 private slots:
  // Each slot gets its own program folder in the "eng" language, which cleanup removes again.
  void init() { folder_ = std::make_unique<mv::test::ProgramFolder>("eng"); }
  void cleanup() { folder_.reset(); }

  void resultsReachTheRows() {
    auto prober = std::make_shared<ScriptedProber>();
    // Only the first address is scripted; the second has no times and is expected to read as a
    // timeout.
    prober->script[servers::AddressNumber("10.0.0.1")] = {20000, 21000, 22000, 23000, 90000};
    ServerListModel model;
    AddRows(model, {"10.0.0.1", "10.0.0.2", "10.0.0.1"});
    LatencyTest test(nullptr, Use(prober));
    test.SetMinimumDurationMs(200);
    QSignalSpy results(&test, &LatencyTest::pingResult);
    QSignalSpy finished(&test, &LatencyTest::finished);
    QVERIFY(test.StartLatencyTest(&model, [] { return false; }, [] { return false; }));
    // Starting returns before any probe finishes: the run goes on in the worker and its results
    // come back later.
    QCOMPARE(servers::ProbeFinished().load(), 0);
    QVERIFY(!test.StartLatencyTest(&model, [] { return false; }, [] { return false; }));  // one at a time
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QCOMPARE(servers::ProbeFinished().load(), 1);
    // Three results are signalled, although the third row shares the first row's address and stays
    // empty.
    QCOMPARE(results.size(), 3);
    // From the five scripted times, the first row is expected to show 21ms.
    QCOMPARE(model.Text(0, servers::kColLatency), std::string("21ms"));
    QCOMPARE(model.Text(1, servers::kColLatency), std::string("Timeout"));
    QCOMPARE(model.Text(2, servers::kColLatency), std::string(""));  // the same address: only the first row
    // Five tries reach the prober, the value init leaves in the setting.
    QCOMPARE(prober->tries.load(), 5);

    // The next test runs with the tries of the settings, and a tunnel that
    // is up keeps the latency button disabled.
    mv::settings::PingTries() = 3;
    QVERIFY(test.StartLatencyTest(&model, [] { return false; }, [] { return true; }));
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.at(1).at(0).toBool(), false);
    QCOMPARE(prober->tries.load(), 3);
    // Restores the default, so later slots see five tries again.
    mv::settings::PingTries() = 5;
  }

  void anEmptyListLastsTheMinimum() {
    auto prober = std::make_shared<ScriptedProber>();
    ServerListModel model;
    LatencyTest test(nullptr, Use(prober));
    test.SetMinimumDurationMs(400);
    QSignalSpy finished(&test, &LatencyTest::finished);
    const auto start = std::chrono::steady_clock::now();
    QVERIFY(test.StartLatencyTest(&model, [] { return false; }, [] { return false; }));
    QVERIFY(finished.wait(5000));
    // An empty list has nothing to probe, yet finished arrives only after the 400 ms minimum.
    QVERIFY(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(400));
  }

  void leavingEndsTheWaitAtOnce() {
    auto prober = std::make_shared<ScriptedProber>();
    // The second address never answers, so the run stays open after the first row is done.
    prober->hang.insert(servers::AddressNumber("10.0.0.2"));
    ServerListModel model;
    AddRows(model, {"10.0.0.1", "10.0.0.2"});
    LatencyTest test(nullptr, Use(prober));
    // 600000 ms is ten minutes, so finishing within the 5 s wait below can only come from leaving.
    test.SetMinimumDurationMs(600000);
    auto exitPending = std::make_shared<std::atomic<bool>>(false);
    QSignalSpy finished(&test, &LatencyTest::finished);
    QVERIFY(test.StartLatencyTest(&model, [exitPending] { return exitPending->load(); }, [] { return false; }));
    // The first address is unscripted, so its row reads Timeout while the second address still
    // hangs.
    QTRY_COMPARE(model.Text(0, servers::kColLatency), std::string("Timeout"));
    QVERIFY(test.IsRunning());
    *exitPending = true;
    test.ExitPendingChanged();
    QVERIFY(finished.wait(5000));  // not the ten minutes
    QVERIFY(prober->cancelled);
  }

  void destroyedDuringATest() {
    auto prober = std::make_shared<ScriptedProber>();
    prober->hang.insert(servers::AddressNumber("10.0.0.2"));
    ServerListModel model;
    AddRows(model, {"10.0.0.1", "10.0.0.2"});
    {
      LatencyTest test(nullptr, Use(prober));
      test.SetMinimumDurationMs(600000);
      QVERIFY(test.StartLatencyTest(&model, [] { return false; }, [] { return false; }));
      // Waits until the prober holds both targets, so the destruction below happens mid-run, on
      // the hung second address.
      QTRY_VERIFY(prober->targetCount.load() == 2);
    }  // ends the worker at once
    QVERIFY(prober->cancelled);
    QCoreApplication::processEvents();  // a posted result has nowhere to go
    // The interrupted run still counts once as finished.
    QCOMPARE(servers::ProbeFinished().load(), 1);
  }

 private:
  std::unique_ptr<mv::test::ProgramFolder> folder_;
};

QTEST_MAIN(LatencyTestUiTest)
#include "latency_test_ui_test.moc"
