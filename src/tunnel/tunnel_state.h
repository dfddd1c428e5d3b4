#pragma once
// The one process-wide record of tunnel state, shared by the main window and
// every tunnel worker. Flags and counters are atomics, texts and handles are
// guarded; each field keeps the meaning and writers of the original design.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/guarded.h"
#include "platform/dialer.h"
#include "platform/fs.h"
#include "platform/net_interfaces.h"
#include "platform/process.h"
#include "tunnel/openvpn_push.h"
#include "tunnel/tunnel_text.h"
#include "tunnel/tunnel_types.h"
#include "tunnel/tunnel_window.h"

namespace mv::tunnel {

// An auto-reset event: Set wakes one waiter (or the next one to wait).
class AutoResetEvent {
 public:
  void Set();
  void Wait();
  // False when the time ran out.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

// The points an OpenVPN connect passes, in order, for a measurement of
// where its time goes.
enum class ConnectStep {
  kWorkerStarted,        // the worker runs
  kBeforeSpawn,          // everything OpenVPN needs is in place
  kSpawned,              // the process runs
  kManagementConnected,  // its management socket is connected
  kCredentialsSent,      // the credentials query is answered
};

// Where the engine's files are. The shipped data (OpenVPN template and CA,
// route tables and their helper, the phonebook template) is read from
// `data`; what a connect writes (client configuration, OpenVPN's log and
// its management socket, the phonebook copy) goes to `state`. Both are the
// program folder (the current directory) unless a service that runs the
// engine for others says otherwise.
struct EngineFolders {
  std::string data = ".";
  std::string state = ".";
};

// The platform services the engine works through. Tests put doubles in
// their place; the program uses `SystemServices()`.
struct Services {
  std::shared_ptr<platform::Dialer> dialer;              // may be null: no dial-up
  std::shared_ptr<platform::ProcessLauncher> launcher;
  std::shared_ptr<platform::NetInterfaces> interfaces;
  // A plain message box with an OK button only; returns when it is closed.
  // Unset: the text goes to standard error only.
  std::function<void(const TunnelText& text)> messageBox;
  EngineFolders folders;
  // Run for other users by a privileged service: the OpenVPN configuration
  // is built only from the template's allowed directives, OpenVPN runs no
  // scripts and takes management connections from root only.
  bool hardened = false;
  // How long OpenVPN may take to end after it was asked to (it tells a UDP
  // server and removes its addresses and routes) before it is killed.
  std::chrono::milliseconds stopGrace{10000};
  // Told each step of an OpenVPN connect when it is reached, on the worker's
  // thread; unset in the program.
  std::function<void(ConnectStep)> connectStep;
};

// Launcher and interfaces of this system; no dialer and no message box (the
// program sets those).
Services SystemServices();

class OpenVpnManagement;

struct TunnelState {
  std::atomic<int> connected{0};
  // The dial-up connection being dialled or up; 0 = none.
  std::atomic<platform::DialConnection> rasConnection{0};
  // The running OpenVPN process; null = none.
  Guarded<std::shared_ptr<platform::Process>> openVpnProcess;
  // The running OpenVPN's management connection, owned by the OpenVPN
  // worker; a stop is asked for through it. Null = none.
  Guarded<std::shared_ptr<OpenVpnManagement>> management;
  std::atomic<std::uint32_t> inactivityCount{0};
  // What the server pushed since OpenVPN last (re)started its connection.
  Guarded<PushedOptions> pushed;
  // Signalled when the adapter check has finished.
  Guarded<std::shared_ptr<AutoResetEvent>> tapDoneEvent;
  std::atomic<std::uint8_t> tapPresent{0};

  // The credentials are the session's (app/session.h), held there once.
  Guarded<std::string> serverAddress;  // dotted IPv4
  Guarded<std::string> serverPort;     // OpenVPN types only
  std::atomic<int> connectionType{0};
  std::atomic<int> routeMode{0};
  Guarded<std::string> serverRegion;   // region name, selects the route table
  Guarded<std::string> entryName;      // phonebook entry in use, "" when none
  Guarded<std::string> framedIp;       // this end's tunnel address, "" unknown
  Guarded<std::string> tapGuidListed;    // adapter found by the adapter check
  Guarded<std::string> tapGuidReported;  // adapter named by OpenVPN itself
  std::atomic<int> useIpsec{0};
  // The default route as it was before the tunnel started: what "default"
  // in the route tables means. Noted at the start of every connect.
  Guarded<std::optional<platform::NetInterfaces::DefaultRoute>> defaultRoute;
  // The client configuration the last OpenVPN connect left in place, so
  // that the next one to the same server need not read or write it again.
  struct WrittenConfig {
    std::string address, port;
    bool tcp = false;
    fs::FileStamp templateFile, clientFile;
    std::int64_t noted = 0;  // when the stamps were taken, ns since 1970
    std::vector<std::string> files;  // the CA and keys it names
  };
  Guarded<std::optional<WrittenConfig>> writtenConfig;

  // The main window, or null when there is none (any more).
  std::shared_ptr<TunnelWindow> Window() const;
  void SetWindow(std::shared_ptr<TunnelWindow> window);

  Services GetServices() const;
  void SetServices(Services services);

  // Back to the values at start (services and window included). For tests.
  void Reset();

 private:
  Guarded<std::weak_ptr<TunnelWindow>> mainWindow_;
  Guarded<Services> services_;
};

// The process-wide record. Its services start as `SystemServices()`.
TunnelState& State();

}  // namespace mv::tunnel
