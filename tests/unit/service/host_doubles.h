#pragma once
// Doubles of the tunnel host's surroundings: an engine that records what it
// is asked and reports what the test says, and a sink that keeps what went
// to each peer.
#include <map>
#include <memory>
#include <vector>

#include "service/tunnel_host.h"

namespace mv::service::test {

using control::Event;

// An engine that records what it is asked and reports what the test says.
class ScriptedEngine final : public tunnel::TunnelEngine {
 public:
  void SetWindow(std::shared_ptr<tunnel::TunnelWindow> window) override { window_ = std::move(window); }
  void SetMessageBox(std::function<void(const tunnel::TunnelText&)> show) override { box_ = std::move(show); }
  std::optional<tunnel::LiveTunnel> Attach() override { return std::nullopt; }
  void StartConnect(const tunnel::ConnectRequest& request) override { connects.push_back(request); }
  void StartDisconnect(int type) override { disconnects.push_back(type); }
  void StartTapRemoval() override { ++tapRemovals; }
  int UseIpsec() override { return ipsec; }
  bool SetUseIpsec(int use) override {
    if (!ipsecWritable) return false;
    ipsec = use;
    return true;
  }
  int StartDnsFlush() override { return dnsResult; }
  void CloseSession() override {}

  tunnel::TunnelWindow& Window() { return *window_; }
  void Box(const tunnel::TunnelText& text) { box_(text); }

  std::vector<tunnel::ConnectRequest> connects;
  std::vector<int> disconnects;
  int tapRemovals = 0;
  int ipsec = 0;
  bool ipsecWritable = true;
  int dnsResult = 0;

 private:
  std::shared_ptr<tunnel::TunnelWindow> window_;
  std::function<void(const tunnel::TunnelText&)> box_;
};

class RecordingSink final : public EventSink {
 public:
  void Send(PeerId peer, const Event& event) override { sent[peer].push_back(event); }
  // What went to the peer since the last call.
  std::vector<Event> Take(PeerId peer) {
    auto events = std::move(sent[peer]);
    sent[peer].clear();
    return events;
  }
  std::map<PeerId, std::vector<Event>> sent;
};

template <typename T>
inline std::vector<T> Only(const std::vector<Event>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (const auto* t = std::get_if<T>(&e)) out.push_back(*t);
  return out;
}

inline control::Connect GoodConnect() {
  control::Connect c;
  c.type = 4;
  c.route = 1;
  c.address = "10.213.0.1";
  c.port = "1194";
  c.region = 1;
  c.user = "alice";
  c.password = "pa ss";
  c.reconnect = false;  // the tests of reconnecting ask for it
  return c;
}

}  // namespace mv::service::test
