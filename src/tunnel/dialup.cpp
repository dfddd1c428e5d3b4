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
#include "tunnel/routes.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/workers.h"

namespace mv::tunnel {
namespace {

constexpr std::size_t kErrorTextChars = 256;

bool IsDottedIpv4(const std::string& s) {
  int parts = 0, digits = 0, value = 0;
  for (char c : s) {
    if (c == '.') {
      if (digits == 0 || ++parts > 3) return false;
      digits = value = 0;
    } else if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      if (++digits > 3 || value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

void ShowMessage(const std::string& text) {
  const Services services = State().GetServices();
  if (services.messageBox) services.messageBox(text);
  else std::cerr << text << '\n';
}

void ConnectFailed(const std::string& message) {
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
  if (!mv::fs::PathExists(paths::kPhonebookTemplate)) {
    ShowMessage("template.dll not exist");
    return false;
  }
  // Through a temporary name: a failed copy never leaves half a phonebook.
  const auto bytes = mv::fs::ReadFile(paths::kPhonebookTemplate);
  if (!bytes || !mv::fs::WriteFileAtomic(paths::kPhonebook, *bytes)) {
    log::WriteLogLine(std::string("创建配置文件") + paths::kPhonebook + "失败");
    return false;
  }
  if (!mv::fs::PathExists(paths::kPhonebook)) {
    ShowMessage("marevo.dll is not exist");
    return false;
  }
  entryName = connectionType == kTypePptp ? kPptpEntry : connectionType == kTypeL2tp ? kL2tpEntry : "";
  // The address goes into a file the dialling programs read: nothing but a
  // dotted IPv4 address is written.
  if (entryName.empty() || !IsDottedIpv4(serverAddress)) return false;
  return mv::ini::WriteString(paths::kPhonebook, entryName, "PhoneNumber", serverAddress);
}

void DialServer(int connectionType, int routeMode, const std::string& serverAddress) {
  TunnelState& state = State();
  if (!IsVistaOrLater()) PreferWanBinding();
  if (routeMode == kRouteBefore) AddRoutes(kRouteBefore);

  state.entryName.Set("");
  std::string entry;
  if (!PrepareDialEntry(connectionType, serverAddress, entry)) {
    // Ended with an outcome, so the window does not stay in "connecting".
    ConnectFailed(lang::Translate(IsDottedIpv4(serverAddress) ? "str_dial_prepare_failed"
                                                              : "str_server_invalid"));
    return;
  }

  const auto dialer = state.GetServices().dialer;
  if (dialer && connectionType == kTypeL2tp) {
    platform::EntryCredentials credentials;
    credentials.userName = state.userName.Get();
    if (state.useIpsec != 0) {
      credentials.kind = platform::EntryCredentials::Kind::PreSharedKey;
      credentials.secret = kPreSharedKey;
      credentials.clearSaved = false;
    } else {
      credentials.kind = platform::EntryCredentials::Kind::UserPassword;
      credentials.secret = state.password.Get();
      credentials.clearSaved = true;
    }
    (void)dialer->SetCredentials(paths::kPhonebook, entry, credentials);
  }
  state.entryName.Set(entry);

  platform::DialParams params;
  params.phonebook = paths::kPhonebook;
  params.entry = entry;
  params.phoneNumber = serverAddress;
  params.userName = state.userName.Get();
  params.password = state.password.Get();

  state.rasConnection = 0;
  ReportStatus(lang::Translate("str_calling"));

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
  if (error != 0) {
    HangUp();
    ConnectFailed(lang::Translate("str_call_failed") + std::to_string(error) + "\n");
  }
}

void OnDialEvent(int dialState, int error) {
  TunnelState& state = State();
  if (error != 0) {
    const auto dialer = state.GetServices().dialer;
    std::string text = dialer ? dialer->ErrorText(error) : std::string();
    if (text.size() > kErrorTextChars) text.resize(kErrorTextChars);
    const std::string message = "错误" + std::to_string(error) + "-" + text;
    if (state.routeMode == kRouteBefore) DeleteRoutes();
    HangUp();
    ConnectFailed(message);
    return;
  }
  switch (dialState) {
    case platform::kStateOpenPort: ReportStatus(lang::Translate("str_port_opening")); break;
    case platform::kStatePortOpened: ReportStatus(lang::Translate("str_port_opened")); break;
    case platform::kStateConnectDevice: ReportStatus(lang::Translate("str_device_connecting")); break;
    case platform::kStateDeviceConnected: ReportStatus(lang::Translate("str_device_connected")); break;
    case platform::kStateAuthenticate: ReportStatus(lang::Translate("str_authenticating")); break;
    case platform::kStateConnected:
      ReportStatus(lang::Translate("str_connect_ok"));
      state.connected = 1;
      ReadFramedIp();
      if (state.routeMode == kRouteRegion) AddRoutes(kRouteRegion);
      if (auto window = state.Window()) window->OnConnected();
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
