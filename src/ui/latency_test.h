#pragma once
// The latency test the main window starts: probes every listed server on a
// worker and writes each result into the model on the UI thread as it
// comes. The worker never waits for the UI thread; once this object is
// gone, late results are dropped.
#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "servers/latency.h"
#include "ui/report_inbox.h"

namespace mv::ui {

class ServerListModel;

class LatencyTest : public QObject {
  Q_OBJECT

 public:
  using ProberFactory = servers::CPingFactory::ProberFactory;

  // `makeProber` defaults to the system's ICMP prober.
  explicit LatencyTest(QObject* parent = nullptr, ProberFactory makeProber = {});
  // Ends a running test at once and waits for its worker (which then ends
  // at once as well).
  ~LatencyTest() override;

  // Starts a test of every row of `model` (column 4, in list order) with
  // "ping_tries" requests per server. `exitPending` is read on the worker
  // (it must be safe to call from any thread) when ExitPendingChanged is
  // called: when it has turned true the wait ends at once. `tunnelUp` is asked on the UI thread when the test has
  // ended: the latency button is enabled again only when no tunnel is up.
  // Sets ProbeFinished to 0 now and to 1 when the test has ended. Returns
  // false, starting nothing, while a test is still running.
  bool StartLatencyTest(ServerListModel* model, std::function<bool()> exitPending, std::function<bool()> tunnelUp);

  [[nodiscard]] bool IsRunning() const { return running_.load(); }
  // Ends the wait of a running test at once (as leaving the program does).
  void Stop();
  // The test's `exitPending` may have turned true: a running test looks at
  // it now instead of polling it.
  void ExitPendingChanged();

  // For tests: the shortest duration of a test (5000 ms).
  void SetMinimumDurationMs(int ms) { minimumDurationMs_ = ms; }

 signals:
  // One server's result, after it was written into the model.
  void pingResult(int latency, quint32 address, int row);
  // The test has ended; `enableLatencyButton` is false while a tunnel is up.
  void finished(bool enableLatencyButton);

 private:
  void Deliver(int latency, quint32 address);
  void DeliverFinished();

  ProberFactory makeProber_;
  std::shared_ptr<ReportInbox> inbox_;
  std::unique_ptr<servers::CPingFactory> factory_;
  std::thread worker_;
  std::atomic<bool> running_{false};
  QPointer<ServerListModel> model_;
  std::function<bool()> tunnelUp_;
  int minimumDurationMs_ = 5000;
};

}  // namespace mv::ui
