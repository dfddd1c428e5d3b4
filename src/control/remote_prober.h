#pragma once
// ICMP echo for a user who may not open ICMP sockets: the service probes
// on the user's behalf and sends each address's outcome back as it ends.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "control/service_client.h"
#include "platform/icmp.h"

namespace mv::control {

class RemoteProber final : public platform::IcmpProber {
 public:
  explicit RemoteProber(std::string socketPath = DefaultSocketPath());
  // ECONNREFUSED (or EACCES) when the service cannot be reached.
  int Run(std::span<const std::uint32_t> targets, const platform::EchoOptions& options,
          const std::function<void(std::size_t index, const platform::EchoChain& chain)>& onDone) override;
  void Cancel() override;

 private:
  const std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Event> events_;
  bool closed_ = false;
  bool cancelled_ = false;
};

// Probes with a socket of the user's own where the system allows it, else
// through the service.
std::unique_ptr<platform::IcmpProber> MakeUserProber(std::string socketPath = DefaultSocketPath());

}  // namespace mv::control
