#pragma once
// The remote-access dialer: dials an entry of a phonebook and reports its
// progress as connection states and error numbers, the way the dial-up
// tunnels expect. The Linux implementation drives pppd (PPTP) or xl2tpd
// (L2TP, optionally with IPsec); tests put a scripted dialer in its place.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mv::platform {

// Connection states reported to the notifier.
enum DialState : int {
  kStateOpenPort = 0,
  kStatePortOpened = 1,
  kStateConnectDevice = 2,
  kStateDeviceConnected = 3,
  kStateAllDevicesConnected = 4,
  kStateAuthenticate = 5,
  kStateConnected = 8192,
};

// Identifies one dialled connection; 0 means none.
using DialConnection = std::uint64_t;

// Called on the dialer's own thread with (state, error number); error 0
// means progress, anything else ends the dial.
using DialNotifier = std::function<void(int state, int error)>;

struct DialParams {
  std::string phonebook;    // path of the phonebook file
  std::string entry;        // entry (section) name
  std::string phoneNumber;  // the server address
  std::string userName;
  std::string password;
};

struct EntryCredentials {
  enum class Kind { UserPassword, PreSharedKey };
  Kind kind = Kind::UserPassword;
  std::string userName;
  std::string secret;        // the password, or the pre-shared key
  bool clearSaved = false;   // delete what the entry has saved instead of storing
};

class Dialer {
 public:
  virtual ~Dialer() = default;

  // Starts dialling. Returns 0 when the dial goes on in the background (the
  // notifier then reports it, and `connection` identifies it), or an error
  // number when it could not be started at all.
  [[nodiscard]] virtual int Dial(const DialParams& params, DialNotifier notifier,
                                 DialConnection& connection) = 0;

  // Hangs the connection up; returns 0 or an error number.
  virtual int HangUp(DialConnection connection) = 0;

  // Blocks until the established link goes down. False when the link cannot
  // be watched (unknown connection).
  [[nodiscard]] virtual bool WaitForDisconnect(DialConnection connection) = 0;

  // Stores credentials (or the pre-shared key) on a phonebook entry.
  virtual int SetCredentials(const std::string& phonebook, const std::string& entry,
                             const EntryCredentials& credentials) = 0;

  // The text for an error number (at most 256 characters).
  virtual std::string ErrorText(int error) = 0;

  // The local address of the link, when the IP layer is up.
  virtual std::optional<std::string> LocalAddress(DialConnection connection) = 0;
};

// The dialer of this system (pppd, xl2tpd and the IKE daemon on Linux).
// `runtimeDir`: where its working files go, when not the user's own.
std::shared_ptr<Dialer> CreateSystemDialer(const std::string& runtimeDir = {});

}  // namespace mv::platform
