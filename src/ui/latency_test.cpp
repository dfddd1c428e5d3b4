#include "ui/latency_test.h"

#include <system_error>
#include <mutex>

#include "app/log.h"
#include "app/settings.h"
#include "platform/icmp.h"
#include "ui/server_list_model.h"

namespace mv::ui {

// What the worker reaches this object through: cleared when it goes, so a
// late result has nowhere to go and is dropped.
struct LatencyTest::Relay {
  std::mutex mutex;
  LatencyTest* target = nullptr;

  template <typename F>
  void Post(F&& f) {
    std::lock_guard lock(mutex);
    if (target) QMetaObject::invokeMethod(target, std::forward<F>(f), Qt::QueuedConnection);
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
        if (auto r = relay.lock()) r->Post([r, latency, address] {
          if (r->target) r->target->Deliver(latency, address);
        });
      },
      std::move(exitPending), options);
  worker_ = std::thread([this, relay = relay_, factory = factory_.get()] {
    if (const int error = factory->Run(); error != 0) {
      // Without an ICMP socket every server shows the time-out; say why.
      log::WriteLogLine("latency test: no ICMP socket: " + std::error_code(error, std::generic_category()).message());
    }
    running_ = false;
    servers::ProbeFinished() = 1;
    relay->Post([relay] {
      if (relay->target) relay->target->DeliverFinished();
    });
  });
  return true;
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
