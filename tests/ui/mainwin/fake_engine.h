#pragma once
// A scripted tunnel engine: records what the window asks for and reports
// outcomes the way the real workers do, from a thread of its own.
#include <QByteArray>
#include <QtEndian>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/tunnel_engine.h"

namespace mv::test {

class FakeEngine final : public tunnel::TunnelEngine {
 public:
  void SetWindow(std::shared_ptr<tunnel::TunnelWindow> window) override {
    std::lock_guard lock(mutex_);
    window_ = std::move(window);
  }
  void SetMessageBox(std::function<void(const tunnel::TunnelText&)> show) override {
    std::lock_guard lock(mutex_);
    messageBox_ = std::move(show);
  }
  std::optional<tunnel::LiveTunnel> Attach() override {
    ++attaches;
    std::lock_guard lock(mutex_);
    return live;
  }
  void StartConnect(const tunnel::ConnectRequest& request) override {
    std::lock_guard lock(mutex_);
    connects.push_back(request);
    type = request.connectionType;
  }
  void StartDisconnect(int connectionType) override {
    std::lock_guard lock(mutex_);
    disconnects.push_back(connectionType);
  }
  void StartTapRemoval() override { ++tapRemovals; }
  int UseIpsec() override { return useIpsec.load(); }
  bool SetUseIpsec(int use) override {
    if (!ipsecWritable) return false;
    useIpsec.store(use);
    return true;
  }
  int StartDnsFlush() override {
    ++dnsFlushes;
    return dnsFlushResult.load();
  }
  void CloseSession() override {
    ++sessionsClosed;
    connected = false;
  }

  // Reports from a worker thread, as the engine does; returns once the
  // worker has finished (it never waits for the window).
  void Report(const std::function<void(tunnel::TunnelWindow&)>& what) {
    std::shared_ptr<tunnel::TunnelWindow> window;
    {
      std::lock_guard lock(mutex_);
      window = window_;
    }
    std::thread([window, what] {
      if (window) what(*window);
    }).join();
  }
  void ReportConnected() {
    connected = true;
    Report([ip = framedIp](tunnel::TunnelWindow& w) { w.OnConnected(ip); });
  }
  // A fixed text: shown as it is.
  void ReportFailed(const std::string& message) {
    Report([message](tunnel::TunnelWindow& w) { w.OnConnectFailed(tunnel::TunnelText(message)); });
  }
  void ReportDisconnected() {
    connected = false;
    Report([](tunnel::TunnelWindow& w) { w.OnDisconnected(); });
  }
  void ReportReconnecting(bool automatic) {
    Report([automatic](tunnel::TunnelWindow& w) { w.OnReconnecting(automatic); });
  }
  // A worker's message box, asked for from a worker thread.
  void AskBox(const std::string& text) {
    std::function<void(const tunnel::TunnelText&)> show;
    {
      std::lock_guard lock(mutex_);
      show = messageBox_;
    }
    std::thread([show, text] {
      if (show) show(tunnel::TunnelText(text));
    }).join();
  }
  bool HasWindow() {
    std::lock_guard lock(mutex_);
    return window_ != nullptr;
  }

  std::vector<tunnel::ConnectRequest> connects;
  std::vector<int> disconnects;
  std::atomic<bool> connected{false};
  std::atomic<int> type{0};
  std::atomic<int> useIpsec{0};
  std::atomic<int> tapRemovals{0};
  std::atomic<int> attaches{0};
  std::atomic<int> dnsFlushes{0};
  std::atomic<int> dnsFlushResult{0};
  std::atomic<bool> ipsecWritable{true};
  // What Attach() answers.
  std::optional<tunnel::LiveTunnel> live;
  std::atomic<int> sessionsClosed{0};
  std::string framedIp = "10.8.0.6";

 private:
  std::mutex mutex_;
  std::shared_ptr<tunnel::TunnelWindow> window_;
  std::function<void(const tunnel::TunnelText&)> messageBox_;
};

// The item data of a server row: the address's four bytes in network order.
inline quint32 AddressNumber(int a, int b, int c, int d) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                  static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
  quint32 n;
  std::memcpy(&n, bytes, sizeof n);
  return n;
}

}  // namespace mv::test
