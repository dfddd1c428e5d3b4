// Real ICMP in a lab of two network namespaces (see latency_lab.sh): the
// prober over a datagram and over a raw socket, and the window's latency
// test writing its rows.
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <chrono>
#include <fstream>

#include "platform/icmp.h"
#include "servers/server_record.h"
#include "ui/latency_test.h"
#include "ui/server_list_model.h"
#include "ui_test_support.h"

using mv::ui::LatencyTest;
using mv::ui::ServerListModel;
namespace servers = mv::servers;

namespace {

// Returns an empty string when the variable is unset, and initTestCase takes that as the sign of
// not running inside the lab.
std::string Env(const char* name) {
  const QByteArray v = qgetenv(name);
  return v.toStdString();
}

// The namespace's "ping_group_range": "0 0" lets root open datagram ICMP
// sockets, "1 0" lets nobody (the prober then takes a raw socket).
void SetPingGroupRange(const char* range) {
  // The temporary stream is flushed and closed at the end of this statement, so the new range
  // holds before the prober opens its next socket.
  std::ofstream("/proc/sys/net/ipv4/ping_group_range") << range << "\n";
}

// Builds a server line in the pipe-separated "key,value" form that AddServerEntry takes; only the
// name and address vary, so each row's latency can be matched to its address.
std::string Entry(const std::string& name, const std::string& address) {
  return "area,香港|name," + name + "|ip," + address + "|desc,|use,1|load,1|max,2|udp,1194|tcp,443";
}

}  // namespace

// Needs the environment set by latency_lab.sh: three kinds of target (answering, delayed by
// MV_LAT_DELAY_MS, silent) plus a second answering one.
class LatencyE2eTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // Without MV_LAT_ANSWERING every test of the class is skipped; toInt gives 0 when
    // MV_LAT_DELAY_MS is unset or not a number.
    if (Env("MV_LAT_ANSWERING").empty()) QSKIP("run through latency_lab.sh");
    answering_ = Env("MV_LAT_ANSWERING");
    delayed_ = Env("MV_LAT_DELAYED");
    silent_ = Env("MV_LAT_SILENT");
    answering2_ = Env("MV_LAT_ANSWERING2");
    delayMs_ = QByteArray::fromStdString(Env("MV_LAT_DELAY_MS")).toInt();
  }
  // Each test gets a fresh program folder, and cleanup sets the range back to "1 0" whatever a
  // data row set, so the next test starts on the raw-socket path.
  void init() { folder_ = std::make_unique<mv::test::ProgramFolder>("eng"); }
  void cleanup() {
    folder_.reset();
    SetPingGroupRange("1 0");
  }

  // The same test runs once per row, on a datagram ICMP socket and then on a raw one.
  void proberMeasuresEachAddress_data() {
    QTest::addColumn<QString>("groupRange");
    QTest::newRow("datagram socket") << "0 0";
    QTest::newRow("raw socket") << "1 0";
  }
  void proberMeasuresEachAddress() {
    QFETCH(QString, groupRange);
    SetPingGroupRange(groupRange.toLatin1().constData());
    // The last target repeats the first address; it must still get its own chain, at index 4.
    const std::vector<std::uint32_t> targets = {
        servers::AddressNumber(answering_), servers::AddressNumber(delayed_), servers::AddressNumber(silent_),
        servers::AddressNumber(answering2_), servers::AddressNumber(answering_)};
    auto prober = mv::platform::MakeIcmpProber();
    mv::platform::EchoOptions options;
    options.tries = 3;
    std::vector<mv::platform::EchoChain> chains(targets.size());
    std::vector<std::size_t> order;
    const auto start = std::chrono::steady_clock::now();
    std::vector<double> doneAfterMs(targets.size());
    // Run blocks until every chain has ended and calls back once per target with its index; the
    // order of calls and the time of each are recorded.
    QCOMPARE(prober->Run(targets, options,
                         [&](std::size_t i, const mv::platform::EchoChain& c) {
                           chains[i] = c;
                           order.push_back(i);
                           doneAfterMs[i] = std::chrono::duration<double, std::milli>(
                                                std::chrono::steady_clock::now() - start).count();
                         }),
             0);
    QCOMPARE(order.size(), targets.size());
    // The answering targets give three round trips each, all under 100000 us (100 ms).
    for (std::size_t i : {0u, 3u, 4u}) {  // answering at once, also a repeated address
      QCOMPARE(chains[i].address, targets[i]);
      QCOMPARE(chains[i].roundTripsUs.size(), 3u);
      for (const auto& rtt : chains[i].roundTripsUs) {
        QVERIFY(rtt.has_value());
        QVERIFY2(*rtt < 100000, qPrintable(QString("rtt %1 us").arg(*rtt)));
      }
    }
    for (const auto& rtt : chains[1].roundTripsUs) {  // the delayed one
      QVERIFY(rtt.has_value());
      // With a delay of 150 ms, every round trip must lie between 150000 and 450000 us.
      QVERIFY2(*rtt >= std::uint32_t(delayMs_) * 1000 && *rtt < std::uint32_t(delayMs_ + 300) * 1000,
               qPrintable(QString("rtt %1 us").arg(*rtt)));
    }
    // A silent target still gives a chain of three entries, each one empty.
    QCOMPARE(chains[2].roundTripsUs.size(), 3u);  // silent: three time-outs in a row
    for (const auto& rtt : chains[2].roundTripsUs) QVERIFY(!rtt.has_value());
    // Results come as each chain ends: the quick ones long before the silent one.
    QCOMPARE(order.back(), std::size_t{2});
    // The silent chain reports no earlier than 3000 ms and the first answering one before 1000 ms,
    // so results are handed over chain by chain, not all at the end.
    QVERIFY(doneAfterMs[2] >= 3000);
    QVERIFY(doneAfterMs[0] < 1000);
  }

  void unreachableAndBroadcastTargetsEndAsLost() {
    auto prober = mv::platform::MakeIcmpProber();
    mv::platform::EchoOptions options;
    options.tries = 2;
    // Neither target can answer; each must still end as two lost tries, and Run must still return
    // 0.
    const std::vector<std::uint32_t> targets = {servers::kAddressNone, servers::AddressNumber("192.0.2.1")};
    std::vector<mv::platform::EchoChain> chains(2);
    QCOMPARE(prober->Run(targets, options, [&](std::size_t i, const mv::platform::EchoChain& c) { chains[i] = c; }), 0);
    for (const auto& c : chains) {
      QCOMPARE(c.roundTripsUs.size(), 2u);
      for (const auto& rtt : c.roundTripsUs) QVERIFY(!rtt.has_value());
    }
  }

  void cancelEndsTheProberAtOnce() {
    auto prober = mv::platform::MakeIcmpProber();
    mv::platform::EchoOptions options;
    options.tries = 5;
    const std::vector<std::uint32_t> targets = {servers::AddressNumber(silent_)};
    std::atomic<bool> reported{false};
    // Run blocks, so it runs on its own thread; five tries at a silent address would last seconds,
    // and Cancel must end it within 1 s without any callback.
    std::thread t([&] {
      QCOMPARE(prober->Run(targets, options, [&](std::size_t, const mv::platform::EchoChain&) { reported = true; }), 0);
    });
    QTest::qWait(300);
    const auto start = std::chrono::steady_clock::now();
    prober->Cancel();
    t.join();
    QVERIFY(std::chrono::steady_clock::now() - start < std::chrono::seconds(1));
    QVERIFY(!reported);
  }

  // Rows in order: 0 fast, 1 slow, 2 gone, 3 fast too.
  void latencyTestWritesTheRows() {
    ServerListModel model;
    QVERIFY(model.AddServerEntry(Entry("fast", answering_)));
    QVERIFY(model.AddServerEntry(Entry("slow", delayed_)));
    QVERIFY(model.AddServerEntry(Entry("gone", silent_)));
    QVERIFY(model.AddServerEntry(Entry("fast too", answering2_)));
    LatencyTest test;
    QSignalSpy finished(&test, &LatencyTest::finished);
    const auto start = std::chrono::steady_clock::now();
    // The first callback says whether an exit is pending and the second whether a tunnel is up;
    // both say no here.
    QVERIFY(test.StartLatencyTest(&model, [] { return false; }, [] { return false; }));
    // The answering rows are written long before the silent one has ended.
    QTRY_VERIFY_WITH_TIMEOUT(!model.Text(1, servers::kColLatency).empty(), 3000);
    QVERIFY(model.Text(2, servers::kColLatency).empty());
    QVERIFY(finished.wait(15000));
    // Even when answers come early, the whole test lasts at least 5 s before finished fires with
    // true.
    QVERIFY(std::chrono::steady_clock::now() - start >= std::chrono::seconds(5));
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    for (int row : {0, 3}) {
      const std::string text = model.Text(row, servers::kColLatency);
      // On the lab's link the answering rows show a whole number of milliseconds, 0 or 1.
      QVERIFY2(text == "0ms" || text == "1ms", text.c_str());
    }
    const int slow = std::stoi(model.Text(1, servers::kColLatency));
    // stoi reads the leading digits, so "150ms" gives 150, which must lie in [delayMs_, delayMs_ +
    // 100).
    QVERIFY2(slow >= delayMs_ && slow < delayMs_ + 100, model.Text(1, servers::kColLatency).c_str());
    QCOMPARE(model.Text(2, servers::kColLatency), std::string("Timeout"));
    QCOMPARE(servers::ProbeFinished().load(), 1);
  }

  void anEmptyListTakesFiveSeconds() {
    ServerListModel model;
    LatencyTest test;
    QSignalSpy finished(&test, &LatencyTest::finished);
    const auto start = std::chrono::steady_clock::now();
    // The list is empty and a tunnel is reported up, yet finished still comes no earlier than 5 s
    // after the start.
    QVERIFY(test.StartLatencyTest(&model, [] { return false; }, [] { return true; }));
    QVERIFY(finished.wait(15000));
    QVERIFY(std::chrono::steady_clock::now() - start >= std::chrono::seconds(5));
    QCOMPARE(finished.at(0).at(0).toBool(), false);  // a tunnel is up: the button stays off
  }

  void leavingDuringATestEndsTheWait() {
    ServerListModel model;
    QVERIFY(model.AddServerEntry(Entry("fast", answering_)));
    QVERIFY(model.AddServerEntry(Entry("gone", silent_)));
    LatencyTest test;
    // The flag lives in a shared pointer captured by value, so the callback stays valid for as
    // long as LatencyTest keeps it.
    auto exitPending = std::make_shared<std::atomic<bool>>(false);
    QSignalSpy finished(&test, &LatencyTest::finished);
    QVERIFY(test.StartLatencyTest(&model, [exitPending] { return exitPending->load(); }, [] { return false; }));
    QTRY_VERIFY_WITH_TIMEOUT(!model.Text(0, servers::kColLatency).empty(), 3000);
    const auto start = std::chrono::steady_clock::now();
    *exitPending = true;
    // The flag is set first, then ExitPendingChanged tells the test to look at it; finished must
    // follow within 1 s, with the silent row left empty.
    test.ExitPendingChanged();
    QVERIFY(finished.wait(3000));
    QVERIFY(std::chrono::steady_clock::now() - start < std::chrono::seconds(1));
    QVERIFY(model.Text(1, servers::kColLatency).empty());  // never finished
  }

 private:
  // Dotted addresses of the lab's targets, as read from the environment in initTestCase.
  std::string answering_, delayed_, silent_, answering2_;
  int delayMs_ = 150;
  std::unique_ptr<mv::test::ProgramFolder> folder_;
};

QTEST_MAIN(LatencyE2eTest)
#include "latency_e2e_test.moc"
