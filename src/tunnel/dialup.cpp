#include "tunnel/dialup.h"

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>

#include "app/language.h"
#include "app/log.h"
#include "app/paths.h"
#include "platform/fs.h"
#include "platform/ini_store.h"
#include "platform/ipsec_policy.h"
#include "platform/secret.h"
#include "tunnel/routes.h"
#include "tunnel/engine.h"
#include "tunnel/server_values.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/workers.h"

namespace mv::tunnel {
namespace {

constexpr std::size_t kErrorTextChars = 256;

void ConnectFailed(const TunnelText& message) {
  if (auto window = State().Window()) window->OnConnectFailed(message);
}

// The dialer may report before DialServer has stored the connection it got;
// each notification waits for that first, so the handlers see it.
struct DialHandoff {
  std::mutex mutex;
  std::condition_variable stored;
  bool ready = false;
};

}  // namespace

void PreferWanBinding() {}

bool PrepareDialEntry(int connectionType, const std::string& serverAddress, std::string& entryName) {
  const std::string phonebookTemplate = DataPath(paths::kPhonebookTemplate);
  const std::string phonebook = StatePath(paths::kPhonebook);
  if (!mv::fs::PathExists(phonebookTemplate)) {
    ShowMessageBox({"template.dll not exist"});
    return false;
  }
  // Through a temporary name: a failed copy never leaves half a phonebook.
  const auto bytes = mv::fs::ReadFile(phonebookTemplate);
  if (!bytes || !mv::fs::WriteFileAtomic(phonebook, *bytes)) {
    log::WriteLogLine(std::string("创建配置文件") + paths::kPhonebook + "失败");
    return false;
  }
  if (!mv::fs::PathExists(phonebook)) {
    ShowMessageBox({"marevo.dll is not exist"});
    return false;
  }
  entryName = connectionType == kTypePptp ? kPptpEntry : connectionType == kTypeL2tp ? kL2tpEntry : "";
  // The address goes into a file the dialling programs read: nothing but a
  // dotted IPv4 address is written.
  if (entryName.empty() || !CheckServerValues(connectionType, serverAddress, "")) return false;
  return mv::ini::WriteString(phonebook, entryName, "PhoneNumber", serverAddress);
}

void DialServer(int connectionType, int routeMode, const std::string& serverAddress,
                const Credentials& login) {
  TunnelState& state = State();
  // The address goes into the phonebook and the dialling programs' command
  // lines: checked before anything is applied.
  if (!CheckServerValues(connectionType, serverAddress, "")) {
    ConnectFailed({"str_server_invalid"});
    return;
  }
  if (!IsVistaOrLater()) PreferWanBinding();
  RecordDefaultRoute();
  const bool routesBefore = routeMode == kRouteBefore;
  if (routesBefore) AddRoutes(kRouteBefore);
  // Every failure from here on ends the connect; the routes of mode 1 go
  // again, or a later connect would send those networks outside the tunnel.
  auto failed = [&](const TunnelText& message) {
    if (routesBefore) DeleteRoutes();
    ConnectFailed(message);
  };

  state.entryName.Set("");
  std::string entry;
  if (!PrepareDialEntry(connectionType, serverAddress, entry)) {
    // Ended with an outcome, so the window does not stay in "connecting".
    failed({"str_dial_prepare_failed"});
    return;
  }

  const auto dialer = state.GetServices().dialer;
  const std::string phonebook = StatePath(paths::kPhonebook);
  if (dialer && connectionType == kTypeL2tp) {
    platform::EntryCredentials credentials;
    credentials.userName = login.userName;
    if (state.useIpsec != 0) {
      credentials.kind = platform::EntryCredentials::Kind::PreSharedKey;
      credentials.secret = kPreSharedKey;
      credentials.clearSaved = false;
    } else {
      credentials.kind = platform::EntryCredentials::Kind::UserPassword;
      credentials.secret = login.password;
      credentials.clearSaved = true;
    }
    (void)dialer->SetCredentials(phonebook, entry, credentials);
    secret::Wipe(credentials.secret);
  }
  state.entryName.Set(entry);

  platform::DialParams params;
  params.phonebook = phonebook;
  params.entry = entry;
  params.phoneNumber = serverAddress;
  params.userName = login.userName;
  params.password = login.password;

  state.rasConnection = 0;
  ReportStatus("str_calling");

  int error = 609;  // no dialer on this system: the device type does not exist
  if (dialer) {
    auto handoff = std::make_shared<DialHandoff>();
    platform::DialConnection connection = 0;
    error = dialer->Dial(
        params,
        [handoff](int dialState, int dialError) {
          {
            std::unique_lock lock(handoff->mutex);
            handoff->stored.wait(lock, [&] { return handoff->ready; });
          }
          OnDialEvent(dialState, dialError);
        },
        connection);
    if (error == 0) state.rasConnection = connection;
    {
      std::lock_guard lock(handoff->mutex);
      handoff->ready = true;
    }
    handoff->stored.notify_all();
  }
  // The dialer keeps what it needs; this copy goes now.
  secret::Wipe(params.password);
  if (error != 0) {
    HangUp();
    failed({"str_call_failed", "", error});
  }
}

void OnDialEvent(int dialState, int error) {
  TunnelState& state = State();
  if (error != 0) {
    const auto dialer = state.GetServices().dialer;
    std::string text = dialer ? dialer->ErrorText(error) : std::string();
    if (text.size() > kErrorTextChars) text.resize(kErrorTextChars);
    if (state.routeMode == kRouteBefore) DeleteRoutes();
    HangUp();
    ConnectFailed({kDialErrorKey, text, error});
    return;
  }
  switch (dialState) {
    case platform::kStateOpenPort: ReportStatus("str_port_opening"); break;
    case platform::kStatePortOpened: ReportStatus("str_port_opened"); break;
    case platform::kStateConnectDevice: ReportStatus("str_device_connecting"); break;
    case platform::kStateDeviceConnected: ReportStatus("str_device_connected"); break;
    case platform::kStateAuthenticate: ReportStatus("str_authenticating"); break;
    case platform::kStateConnected:
      ReportStatus("str_connect_ok");
      state.connected = 1;
      ReadFramedIp();
      if (state.routeMode == kRouteRegion) AddRoutes(kRouteRegion);
      if (auto window = state.Window()) window->OnConnected(state.framedIp.Get());
      StartLinkWatchWorker();
      break;
    default: break;
  }
}

void ReadFramedIp() {
  TunnelState& state = State();
  const platform::DialConnection connection = state.rasConnection;
  if (connection == 0) return;
  state.framedIp.Set("");
  const auto dialer = state.GetServices().dialer;
  if (!dialer) return;
  if (auto address = dialer->LocalAddress(connection)) state.framedIp.Set(*address);
}

int ReadIpsecAllowed() {
  const auto value = platform::policy::ReadProhibitIpSec();
  return value && (*value & 0xFFu) == 0 ? 1 : 0;
}

void WriteIpsecPolicy() {
  (void)platform::policy::WriteProhibitIpSec(State().useIpsec != 0 ? 0 : 1);
}

}  // namespace mv::tunnel
