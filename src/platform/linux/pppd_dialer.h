#pragma once
// The dialer on Linux: PPTP through pppd with pptp as its pty, L2TP through
// xl2tpd (which starts pppd), and for L2TP with IPsec a transport-mode
// connection loaded into the IKE daemon. Every file the programs get is
// written into a private runtime folder, one sub-folder per entry.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dialer.h"
#include "platform/linux/ppp_config.h"

namespace mv::platform {

struct PppdDialerConfig {
  std::string runtimeDir;  // created 0700 when missing
  std::string pppDevice = "/dev/ppp";
  std::string viciSocket;
  std::string procNetRoute = "/proc/net/route";
  ppp::ToolPaths tools;
  // Keep a host route to the server on the old default route while the
  // link is the default route (the tunnel's own packets must not enter it).
  bool manageServerRoute = true;
};

// The configuration for this machine: the runtime folder of the user
// (/run/marevo for root) and the programs found in the system folders.
PppdDialerConfig SystemDialerConfig();

// True when the kernel's PPP device can be opened.
bool KernelPppAvailable(const std::string& device);

class PppdDialer final : public Dialer {
 public:
  explicit PppdDialer(PppdDialerConfig config);
  ~PppdDialer() override;  // hangs up what is still dialled and waits for it

  int Dial(const DialParams& params, DialNotifier notifier, DialConnection& connection) override;
  int HangUp(DialConnection connection) override;
  bool WaitForDisconnect(DialConnection connection) override;
  int SetCredentials(const std::string& phonebook, const std::string& entry,
                     const EntryCredentials& credentials) override;
  std::string ErrorText(int error) override;
  std::optional<std::string> LocalAddress(DialConnection connection) override;

  // The stored pre-shared key of an entry ("" when none).
  std::string StoredPreSharedKey(const std::string& entry);
  std::string CredentialsFile() const;
  // True while the dialer still holds the link's password: from the dial
  // until the link has ended.
  bool HoldsPassword(DialConnection connection);

 private:
  struct Link;
  void Run(const std::shared_ptr<Link>& link);
  std::shared_ptr<Link> Find(DialConnection connection);

  PppdDialerConfig config_;
  std::mutex mutex_;
  std::map<DialConnection, std::shared_ptr<Link>> links_;
  DialConnection next_ = 0;
};

}  // namespace mv::platform
