#include "ui/latency_test.h"

#include <system_error>
#include <mutex>

#include "app/log.h"
#include "app/settings.h"
#include "platform/icmp.h"
#include "ui/server_list_model.h"

namespace mv::ui {

// What the worker reaches this object through. Results wait in an inbox
// under its own lock; one queued call at a time tells the UI thread to take
// them. When this object goes, `target` is cleared and late results are
// dropped.
struct LatencyTest::Relay {
  std::mutex mutex;
  LatencyTest* target = nullptr;
  std::vector<std::pair<int, quint32>> results;
  bool finished = false;
  bool wakePosted = false;

  void Push(int latency, quint32 address) {
    std::lock_guard lock(mutex);
    if (!target) return;
    results.emplace_back(latency, address);
    Wake();
  }
  void Finish() {
    std::lock_guard lock(mutex);
    if (!target) return;
    finished = true;
    Wake();
  }

 private:
  void Wake() {  // under the lock
    if (wakePosted) return;
    wakePosted = true;
    QMetaObject::invokeMethod(target, "DrainInbox", Qt::QueuedConnection);
  }
};

LatencyTest::LatencyTest(QObject* parent, ProberFactory makeProber)
    : QObject(parent), makeProber_(std::move(makeProber)), relay_(std::make_shared<Relay>()) {
  if (!makeProber_) makeProber_ = [] { return platform::MakeIcmpProber(); };
  relay_->target = this;
}

LatencyTest::~LatencyTest() {
  {
    std::lock_guard lock(relay_->mutex);
    relay_->target = nullptr;
  }
  if (factory_) factory_->Stop();
  if (worker_.joinable()) worker_.join();
}

void LatencyTest::Stop() {
  if (factory_) factory_->Stop();
}

bool LatencyTest::StartLatencyTest(ServerListModel* model, std::function<bool()> exitPending,
                                   std::function<bool()> tunnelUp) {
  if (running_) return false;
  // The earlier test's worker has ended: forget it.
  if (worker_.joinable()) worker_.join();
  factory_.reset();
  DrainInbox();  // the earlier test's last word comes before this one starts

  servers::ProbeFinished() = 0;
  running_ = true;
  model_ = model;
  tunnelUp_ = std::move(tunnelUp);
  servers::CPingFactory::Options options;
  options.tries = settings::PingTries().load();
  options.minimumDurationMs = minimumDurationMs_;
  std::vector<std::string> hosts;
  if (model) {
    for (auto& a : model->Addresses()) {
      if (!a.empty()) hosts.push_back(a.substr(0, 128));
    }
  }
  std::weak_ptr<Relay> relay = relay_;
  factory_ = std::make_unique<servers::CPingFactory>(
      std::move(hosts), makeProber_,
      [relay](int latency, std::uint32_t address) {
        if (auto r = relay.lock()) r->Push(latency, address);
      },
      std::move(exitPending), options);
  worker_ = std::thread([this, relay = relay_, factory = factory_.get()] {
    if (const int error = factory->Run(); error != 0) {
      // Without an ICMP socket every server shows the time-out; say why.
      log::WriteLogLine("latency test: no ICMP socket: " + std::error_code(error, std::generic_category()).message());
    }
    running_ = false;
    servers::ProbeFinished() = 1;
    relay->Finish();
  });
  return true;
}

void LatencyTest::DrainInbox() {
  std::vector<std::pair<int, quint32>> results;
  bool finished = false;
  {
    std::lock_guard lock(relay_->mutex);
    results.swap(relay_->results);
    std::swap(finished, relay_->finished);
    relay_->wakePosted = false;
  }
  for (const auto& [latency, address] : results) Deliver(latency, address);
  if (finished) DeliverFinished();
}

void LatencyTest::Deliver(int latency, quint32 address) {
  const int row = model_ ? model_->OnPingResult(latency, address) : -1;
  emit pingResult(latency, address, row);
}

void LatencyTest::DeliverFinished() {
  const bool tunnelUp = tunnelUp_ && tunnelUp_();
  emit finished(!tunnelUp);
}

}  // namespace mv::ui
