#include "ui/latency_test.h"

#include <system_error>

#include "app/log.h"
#include "app/settings.h"
#include "platform/icmp.h"
#include "ui/server_list_model.h"

namespace mv::ui {

LatencyTest::LatencyTest(QObject* parent, ProberFactory makeProber)
    : QObject(parent), makeProber_(std::move(makeProber)), inbox_(ReportInbox::Create(this)) {
  if (!makeProber_) makeProber_ = [] { return platform::MakeIcmpProber(); };
}

LatencyTest::~LatencyTest() {
  inbox_->Close();  // late results are dropped
  if (factory_) factory_->Stop();
  if (worker_.joinable()) worker_.join();
}

void LatencyTest::Stop() {
  if (factory_) factory_->Stop();
}

void LatencyTest::ExitPendingChanged() {
  if (factory_) factory_->Wake();
}

bool LatencyTest::StartLatencyTest(ServerListModel* model, std::function<bool()> exitPending,
                                   std::function<bool()> tunnelUp) {
  if (running_) return false;
  // The earlier test's worker has ended: forget it.
  if (worker_.joinable()) worker_.join();
  factory_.reset();
  inbox_->Drain();  // the earlier test's last word comes before this one starts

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
  // The reports may use `this`: the inbox is closed before it goes.
  factory_ = std::make_unique<servers::CPingFactory>(
      std::move(hosts), makeProber_,
      [this, inbox = inbox_](int latency, std::uint32_t address) {
        (void)inbox->Post([this, latency, address] { Deliver(latency, address); });
      },
      std::move(exitPending), options);
  worker_ = std::thread([this, inbox = inbox_, factory = factory_.get()] {
    if (const int error = factory->Run(); error != 0) {
      // Without an ICMP socket every server shows the time-out; say why.
      log::WriteLogLine("latency test: no ICMP socket: " + std::error_code(error, std::generic_category()).message());
    }
    running_ = false;
    servers::ProbeFinished() = 1;
    (void)inbox->Post([this] { DeliverFinished(); });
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
