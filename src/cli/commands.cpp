/*
 * Carries out each command-line command for Run. Log-in runs the update check to obtain the log-in
 * addresses, logs in on a worker thread and saves the answer as the last log-in. Servers, connect
 * and status later read that answer back through LastAccount or LoadLastLogin. Connect, disconnect
 * and status open a ServiceSession, read its first state from Hello, then poll Next in kTick steps
 * and test io_.interrupted on every pass. Passwords are held in Secret so they are wiped on every
 * return. Results go to Out, while errors and progress go to Err through Fail and Progress.
 */
#include "cli/commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <ostream>
#include <thread>

#include "app/log.h"
#include "app/paths.h"
#include "app/session.h"
#include "app/settings.h"
#include "cli/exit_codes.h"
#include "cli/help.h"
#include "cli/last_login.h"
#include "cli/service_session.h"
#include "cli/status_view.h"
#include "login/credentials.h"
#include "login/login_worker.h"
#include "net/account.h"
#include "platform/secret.h"
#include "servers/connection_types.h"
#include "servers/latency.h"
#include "tunnel/tunnel_types.h"
#include "update/auto_updater.h"

namespace mv::cli {
namespace {

using namespace std::chrono_literals;

// How often a wait looks for a signal.
constexpr auto kTick = 100ms;
// How long a disconnect is waited for before the command gives up waiting
// (the tunnel still goes down).
constexpr auto kDisconnectTime = 30s;

// A password read from standard input that is wiped when it goes.
struct Secret {
  std::string text;
  // The destructor runs on every return path, including the many early ones, so the password never
  // outlives the command.
  ~Secret() { secret::Wipe(text); }
};

std::string PortFor(const ServerRow& server, int type) {
  // Only the two OpenVPN types carry a port; the dial-up types send an empty one.
  if (type == tunnel::kTypeOpenVpnUdp) return server.record.udpPort;
  if (type == tunnel::kTypeOpenVpnTcp) return server.record.tcpPort;
  return {};
}

// The saved log-in record; an empty one when there is none.
login::CredentialRecord SavedRecord() {
  login::CredentialRecord record;
  (void)login::ReadCredentials(paths::kUsrDb, record);
  return record;
}

}  // namespace

std::string Commands::Tr(std::string_view key, std::string_view arg) const {
  // The translated text of key, with arg put in place by ReplaceHashes.
  return tunnel::ReplaceHashes(Tr(key), arg);
}

int Commands::Fail(int code, const std::string& text) {
  // Returns the code it was given, so callers can write "return Fail(...)".
  Err() << text << "\n";
  return code;
}

void Commands::Progress(const std::string& text) {
  // Progress lines appear only when the error stream is a terminal, which keeps piped or scripted
  // runs quiet.
  if (io_.errorIsTerminal && !text.empty()) Err() << text << "\n";
}

std::string Commands::TypeCaption(int type) const {
  // A type with no caption key, or a key with no translation, falls back to the command-line word,
  // which may itself be empty.
  const char* id = type == 1 ? "1016" : type == 3 ? "1017" : type == 4 ? "1018" : type == 5 ? "1051" : nullptr;
  const std::string caption = id ? Tr(std::string("IDS:") + id) : std::string();
  return caption.empty() ? TypeWord(type) : caption;
}

int Commands::Run(const Invocation& inv) {
  switch (inv.command) {
    case Command::kHelp:
      return Help();
    case Command::kVersion:
      Out() << "marevo-cli " << paths::kProgramVersion << "\n";
      return kExitOk;
    case Command::kLogin:
      return Login(inv);
    case Command::kLogout:
      return Logout();
    case Command::kServers:
      return Servers(inv);
    case Command::kConnect:
      return Connect(inv);
    case Command::kDisconnect:
      return Disconnect();
    case Command::kStatus:
      return Status(inv);
    case Command::kUpdateCheck:
      return UpdateCheck();
  }
  // Reached only for a command value outside the enum.
  return kExitUsage;
}

int Commands::Help() {
  Out() << HelpText(settings_.translate);
  return kExitOk;
}

// ------------------------------------------------------------------ log-in

std::optional<std::string> Commands::AskPassword(const std::string& prompt) {
  // On a terminal the prompt goes through ask. Otherwise one line is read without a prompt, so a
  // password can be piped in. A missing callback gives nullopt, which callers treat as an empty
  // password.
  if (io_.inputIsTerminal) return io_.ask ? io_.ask(prompt, true) : std::nullopt;
  return io_.readLine ? io_.readLine() : std::nullopt;
}

int Commands::Login(const Invocation& inv) {
  login::CredentialRecord record = SavedRecord();
  std::string user = inv.user.value_or("");
  // The name comes from --user first, then from the saved record, and is prompted for only on an
  // interactive terminal.
  if (user.empty()) user = login::SavedUserName(record);
  if (user.empty() && io_.inputIsTerminal && io_.ask) user = io_.ask(Tr("str_cli_user_prompt") + " ", false).value_or("");
  if (io_.interrupted()) return kExitInterrupted;
  if (user.empty()) return Fail(kExitUsage, Tr("msg_username_null") + " " + Tr("str_cli_err_user_needed"));

  Secret password;
  password.text = AskPassword(Tr("str_cli_password_prompt", user) + " ").value_or("");
  if (io_.interrupted()) return kExitInterrupted;
  if (password.text.empty()) return Fail(kExitUsage, Tr("msg_pwd_null"));

  // The addresses to log in at come from the version files, as the
  // window's log-in takes them: the update check runs first (it never
  // installs anything here).
  Progress(Tr("str_checking"));
  // Resetting the state and clearing the published addresses makes sure the outcome and addresses
  // read after the wait come from this check alone.
  update::SetUpdateState(update::kUpdateNotFinished);
  update::ClearPublishedLoginAddresses();
  int outcome = update::kUpdateNotFinished;
  bool announced = false;  // newer, but this copy cannot update itself
  {
    update::CAutoUpdater check;
    check.Start();
    // Polling in kTick steps notices an interruption within about 100 ms; returning then destroys
    // the checker at the end of its scope.
    while (!check.WaitFor(kTick)) {
      if (io_.interrupted()) return kExitInterrupted;
    }
    // Both results are read while the checker is still alive, before the scope ends.
    outcome = update::UpdateState();
    announced = check.NewerVersionAnnounced();
  }
  if (outcome == update::kUpdateHandOff) Err() << Tr("str_cli_update_waiting") << "\n";
  if (announced) Err() << Tr("str_cli_update_elsewhere") << "\n";

  const login::LoginAddresses addresses{update::CurrentLoginAddresses(), update::CurrentLoginAddressesStored(),
                                        update::NewLoginAddresses(), update::NewLoginAddressesStored()};
  // Only when both address lists are empty does the log-in stop. A failed check with addresses
  // left over from before just warns and goes on.
  if (addresses.current.empty() && addresses.fresh.empty()) {
    // Nothing to log in at: the version file could not be had.
    return Fail(kExitNetwork, Tr(outcome == update::kUpdateNoVersionFile ? "msg_noversion" : "msg_checkupdate_err"));
  }
  if (outcome == update::kUpdateCheckFailed) Err() << Tr("msg_checkupdate_err") << "\n";

  // Name and password sit in the session only while the job runs, and are cleared afterwards
  // whether it finished or was interrupted.
  session::SetLogin(user, password.text);
  Progress(Tr("str_loging"));
  login::LoginJob job(addresses, [](const std::string& urls, std::stop_token cancel) {
    return net::LoginToServers(urls, cancel);
  });
  std::atomic<bool> done{false};
  {
    // On interruption request_stop asks the job to end. Leaving the scope then joins the jthread,
    // so the job has stopped before the session is cleared.
    std::jthread worker([&](std::stop_token cancel) {
      job.Run(cancel);
      done = true;
    });
    while (!done) {
      if (io_.interrupted()) {
        worker.request_stop();
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  session::ClearLogin();
  // done stays false only when the wait loop was left through an interruption.
  if (!done) return kExitInterrupted;

  switch (job.Status()) {
    case login::kLoginAccepted:
      break;
    case login::kLoginRefused:
      // The back end's own words, as the window's status line shows them.
      return Fail(kExitLoginRefused, Tr("str_logfailed") + ":" + net::LoginMessage());
    case login::kLoginNameNotResolved:
      return Fail(kExitNetwork, Tr("str_login_domerr"));
    case login::kLoginTimeOut:
      return Fail(kExitNetwork, Tr("str_login_timeout"));
    default:
      return Fail(kExitNetwork, Tr("str_login_neterr"));
  }

  // Without a clock callback the time is stored as 0.
  LastLogin last{user, net::AcceptedLoginUrl(), io_.now ? io_.now() : 0, net::LoginAnswer()};
  const auto account = ReadAccount(last.answer);
  // An accepted log-in still fails if its answer does not read as an account or cannot be saved,
  // because the other commands depend on that file.
  if (!account || !SaveLastLogin(last)) return Fail(kExitFailed, Tr("str_cli_cannot_save", kLastLoginFile));
  // The saved log-in as the window writes it; the automatic log-in stays
  // chosen only while the password is remembered.
  login::FillRecord(record, user, password.text, record.autoLogin != 0 && inv.remember, inv.remember);
  // Failing to save the credentials only warns, because the log-in itself succeeded.
  if (!login::WriteCredentials(paths::kUsrDb, record)) Err() << Tr("str_cli_cannot_save", paths::kUsrDb) << "\n";

  Out() << Tr("str_cli_logged_in", user) << "\n";
  const std::pair<const char*, const char*> fields[] = {
      {"IDS:1072", "srvname,"}, {"IDS:1073", "comblimit,"}, {"IDS:1074", "expiration,"}, {"IDS:1075", "LastLoginTime,"}};
  for (const auto& [label, key] : fields) {
    const auto value = net::FindUserField(account->userRecord, key);
    // A field missing from the user record prints the "unknown" text instead.
    Out() << "  " << Tr(label) << " " << value.value_or(Tr("str_unknown")) << "\n";
  }
  Out() << Tr("str_cli_server_count", std::to_string(account->servers.size())) << "\n";
  return kExitOk;
}

int Commands::Logout() {
  // The last log-in is forgotten first; if that fails, the saved credentials are left untouched.
  if (!ForgetLastLogin()) return Fail(kExitFailed, Tr("str_cli_cannot_save", kLastLoginFile));
  login::CredentialRecord record;
  // With no saved record there is nothing to rewrite, and the logout still succeeds.
  if (login::ReadCredentials(paths::kUsrDb, record)) {
    // The name stays for the next log-in, as the window keeps it.
    login::FillRecord(record, login::SavedUserName(record), "", false, false);
    if (!login::WriteCredentials(paths::kUsrDb, record)) return Fail(kExitFailed, Tr("str_cli_cannot_save", paths::kUsrDb));
  }
  Out() << Tr("str_cli_logged_out") << "\n";
  return kExitOk;
}

// code is set only on failure, and the caller returns it as it stands.
std::optional<Account> Commands::LastAccount(int& code, std::string* user) {
  const auto last = LoadLastLogin();
  auto account = last ? ReadAccount(last->answer) : std::nullopt;
  if (!account) {
    code = Fail(kExitNotLoggedIn, Tr("msg_cli_not_logged_in"));
    return std::nullopt;
  }
  if (user) *user = last->user;
  return account;
}

// ------------------------------------------------------------------ servers

int Commands::MeasureLatency(Account& account) {
  std::vector<std::string> hosts;
  // Hosts follow the server order, but results are matched back by addressNumber, so their arrival
  // order does not matter.
  for (const auto& s : account.servers) hosts.push_back(s.record.address);
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, int>> results;
  servers::CPingFactory::Options options;
  const std::string tries = settings::ReadSetting("ping_tries");
  // A missing setting gives 5 tries, and any stored value is capped at 10. Example: "50" gives 10
  // tries, "3" gives 3.
  options.tries = tries.empty() ? 5 : std::min(settings::ParseDecimal(tries), 10);
  // The window's test lasts at least 5 s to keep its button grey; a
  // command has nothing to wait for.
  options.minimumDurationMs = 0;
  servers::CPingFactory factory(
      hosts, settings_.makeProber,
      [&](int latency, std::uint32_t address) {
        // The callback can run on the prober's threads, hence the lock.
        std::lock_guard lock(mutex);
        results.emplace_back(address, latency);
      },
      io_.interrupted, options);
  Progress(Tr("str_cli_measuring"));
  const int error = factory.Run();
  if (io_.interrupted()) return kExitInterrupted;
  // A non-zero result means nothing was measured. EACCES or EPERM is reported as not allowed, any
  // other error as the service not running.
  if (error != 0) {
    // Nothing was measured: the service could not probe for this user.
    const bool notAllowed = error == EACCES || error == EPERM;
    return Fail(kExitServiceUnreachable, Tr(notAllowed ? "msg_service_not_allowed" : "msg_service_not_running",
                                            settings_.socketPath));
  }
  std::lock_guard lock(mutex);
  for (auto& s : account.servers) {
    for (const auto& [address, latency] : results)
      if (address == s.record.addressNumber) s.latencyMs = latency;
  }
  return kExitOk;
}

int Commands::Servers(const Invocation& inv) {
  int code = kExitOk;
  auto account = LastAccount(code);
  if (!account) return code;
  if (inv.ping) {
    code = MeasureLatency(*account);
    // Only an interruption stops the listing. Other measuring failures still print the list,
    // without latencies, and return the failure's code.
    if (code == kExitInterrupted) return code;
  }
  if (inv.names) {
    Out() << ServerNames(*account);
  } else if (inv.json) {
    Out() << ServersJson(*account);
  } else {
    Out() << ServersTable(*account, settings_.translate, io_.colours);
  }
  return code;
}

// ------------------------------------------------------------------ the service

std::unique_ptr<ServiceSession> Commands::OpenService(int& code) {
  auto opened = ServiceSession::Open(settings_.socketPath);
  // Open yields either a session or a Failure; only kNotAllowed is reported differently from "not
  // running".
  if (auto* session = std::get_if<std::unique_ptr<ServiceSession>>(&opened)) return std::move(*session);
  const bool notAllowed = std::get<ServiceSession::Failure>(opened) == ServiceSession::Failure::kNotAllowed;
  code = Fail(kExitServiceUnreachable,
              Tr(notAllowed ? "msg_service_not_allowed" : "msg_service_not_running", settings_.socketPath));
  return nullptr;
}

int Commands::Connect(const Invocation& inv) {
  int code = kExitOk;
  std::string user;
  auto account = LastAccount(code, &user);
  if (!account) return code;

  // The type: the one asked for, else the one of the last connect, as the
  // window preselects it.
  login::CredentialRecord record = SavedRecord();
  // An explicit --type wins. Otherwise the type chosen from the account type and the last
  // connect's saved type is used.
  const int type = inv.type.value_or(servers::SetAllowedConnectionTypes(account->accountType, record.connectionType).selectedType);
  if (!TypeAllowed(account->accountType, type)) return Fail(kExitNotAllowed, Tr("msg_cli_type_not_allowed", TypeCaption(type)));

  std::optional<std::size_t> index;
  if (inv.best) {
    if (const int measured = MeasureLatency(*account); measured != kExitOk) return measured;
    // BestServer runs only after the latencies have been written into the rows.
    index = BestServer(account->servers, type);
    if (!index) return Fail(kExitNoSuchServer, Tr("msg_cli_no_best"));
  } else {
    index = FindServer(account->servers, inv.server);
    if (!index) return Fail(kExitNoSuchServer, Tr("msg_cli_no_server", inv.server));
  }
  const ServerRow& server = account->servers[*index];
  // An availability of -1 marks a server that is not in use.
  if (settings::ParseDecimal(server.record.availability) == -1) return Fail(kExitNoSuchServer, Tr("msg_server_unused"));
  if (!Usable(server, type)) return Fail(kExitConnectFailed, Tr("str_server_invalid"));

  const RouteOffer offer = RoutesFor(server.record.regionCode);
  const int route = inv.route.value_or(offer.preferred);
  // The route must be one the server's region offers. Example: asking for "region" where only all
  // and split are offered prints "(all, split)".
  if (std::find(offer.modes.begin(), offer.modes.end(), route) == offer.modes.end()) {
    std::string offered;
    for (const int mode : offer.modes) offered += (offered.empty() ? "" : ", ") + RouteWord(mode);
    return Fail(kExitUsage, Tr("msg_cli_route_not_offered", RouteWord(route)) + " (" + offered + ")");
  }

  // The password: the remembered one of this user, else asked for.
  Secret password;
  // The remembered password is used only when it belongs to the same user as the last log-in.
  if (login::SavedUserName(record) == user) password.text = login::SavedPassword(record);
  if (password.text.empty()) password.text = AskPassword(Tr("str_cli_password_prompt", user) + " ").value_or("");
  if (io_.interrupted()) return kExitInterrupted;
  if (password.text.empty()) return Fail(kExitUsage, Tr("msg_pwd_null"));
  // What the service would refuse as a bad value, said as what it is.
  auto fits = [](const std::string& text) {
    // Values the service would refuse are caught before contacting it: anything longer than
    // kMaxCredential, any byte below 0x20, and DEL.
    return text.size() <= control::kMaxCredential &&
           std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  };
  if (!fits(user) || !fits(password.text)) return Fail(kExitUsage, Tr("str_cli_err_credential"));

  auto service = OpenService(code);
  if (!service) return code;
  // Any phase other than idle means the service is busy. kYou means the tunnel already belongs to
  // this user.
  if (const auto& now = service->Hello(); now.phase != control::Phase::kIdle) {
    return Fail(kExitBusy, Tr(now.owner == control::Owner::kYou ? "msg_cli_already_connected" : "msg_service_busy"));
  }

  control::Connect request;
  request.type = type;
  request.route = route;
  request.address = server.record.address;
  request.port = PortFor(server, type);
  request.region = server.record.regionCode;
  request.user = user;
  request.password = password.text;
  // After a drop and under the leak protection it behaves as the window's
  // connect would: the same settings file.
  const auto tunnelSettings = settings::LoadTunnelSettings();
  const bool openVpn = type == tunnel::kTypeOpenVpnUdp || type == tunnel::kTypeOpenVpnTcp;
  request.reconnect = tunnelSettings.autoReconnect;
  request.interval = tunnelSettings.reconnectInterval;
  // OpenVPN and dial-up use separate leak-protection settings.
  request.guard = openVpn ? tunnelSettings.leakProtect : tunnelSettings.leakProtectDialup;
  request.lan = tunnelSettings.allowLan;
  const bool sent = service->Send(request);
  // Wiped straight after sending, whatever Send returned.
  secret::Wipe(request.password);
  if (!sent) return Fail(kExitServiceUnreachable, Tr("msg_service_not_running", settings_.socketPath));

  // The type of the last connect is remembered, as the window does.
  if (record.userName[0] == '\0') login::FillRecord(record, user, "", false, false);
  record.connectionType = type;
  (void)login::WriteCredentials(paths::kUsrDb, record);

  const std::string label = server.record.name + " (" + server.record.address + ", " + TypeCaption(type) + ")";
  Out() << Tr("str_cli_connecting_to", label) << "\n" << std::flush;

  auto translate = [this](std::string_view key) { return Tr(key); };
  // Runs until an event decides the outcome or the service goes away; events that change nothing
  // just lead to the next poll.
  for (;;) {
    if (io_.interrupted()) {
      // Stopped while it comes up: it is taken down again.
      (void)service->Send(control::Disconnect{});
      const auto deadline = std::chrono::steady_clock::now() + 15s;
      while (std::chrono::steady_clock::now() < deadline && !service->Gone()) {
        const auto event = service->Next(kTick);
        if (!event) continue;
        if (std::holds_alternative<control::Disconnected>(*event) || std::holds_alternative<control::ConnectFailed>(*event))
          break;
        if (const auto* s = std::get_if<control::State>(&*event); s && s->phase == control::Phase::kIdle) break;
      }
      return Fail(kExitInterrupted, Tr("str_cli_interrupted"));
    }
    const auto event = service->Next(kTick);
    if (!event) {
      // No event and no service any more means the connect failed.
      if (service->Gone()) return Fail(kExitConnectFailed, Tr("str_connect_failed"));
      continue;
    }
    if (const auto* s = std::get_if<control::State>(&*event)) {
      // Taken on: without --wait the command is done, the tunnel comes up
      // in the service.
      if (!inv.wait && s->owner == control::Owner::kYou && s->phase != control::Phase::kIdle) {
        Out() << Tr("str_cli_connect_goes_on") << "\n";
        return kExitOk;
      }
    } else if (const auto* status = std::get_if<control::Status>(&*event)) {
      if (inv.wait) Out() << tunnel::FormatTunnelText({status->text.key, status->text.arg, status->text.code}, translate) << "\n" << std::flush;
    } else if (const auto* notice = std::get_if<control::Notice>(&*event)) {
      Err() << tunnel::FormatTunnelText({notice->text.key, notice->text.arg, notice->text.code}, translate) << "\n";
    } else if (const auto* up = std::get_if<control::Connected>(&*event)) {
      // The window's note: "[name]" and the word for it.
      Out() << "[" << server.record.name << "]" << Tr("str_connect_ok") << "\n";
      if (!up->framedIp.empty()) Out() << Tr("str_cli_label_tunnel_address") << " " << up->framedIp << "\n";
      // The server address and the tunnel address are stored in the settings file under "nasip"
      // and "framedip".
      settings::WriteSetting("nasip", server.record.address);
      settings::WriteSetting("framedip", up->framedIp);
      return kExitOk;
    } else if (const auto* failed = std::get_if<control::ConnectFailed>(&*event)) {
      return Fail(kExitConnectFailed, tunnel::FormatTunnelText({failed->text.key, failed->text.arg, failed->text.code}, translate));
    } else if (std::holds_alternative<control::Disconnected>(*event)) {
      return Fail(kExitConnectFailed, Tr("str_disconnected"));
    } else if (const auto* refused = std::get_if<control::Refused>(&*event); refused && refused->verb == "connect") {
      switch (refused->reason) {
        case control::RefusalReason::kBusy:
          return Fail(kExitBusy, Tr("msg_service_busy"));
        case control::RefusalReason::kNotAllowed:
          return Fail(kExitServiceUnreachable, Tr("msg_service_not_allowed", settings_.socketPath));
        case control::RefusalReason::kBadValue:
          return Fail(kExitConnectFailed, Tr("str_server_invalid"));
        default:
          return Fail(kExitConnectFailed, Tr("str_connect_failed"));
      }
    } else if (const auto* line = std::get_if<control::LogLine>(&*event)) {
      // Log lines sent by the service are copied into the local log.
      log::WriteLogLine(line->line);
    }
  }
}

int Commands::Disconnect() {
  int code = kExitOk;
  auto service = OpenService(code);
  if (!service) return code;
  const control::State& now = service->Hello();
  // Nothing to take down counts as success.
  if (now.phase == control::Phase::kIdle) {
    Out() << Tr("str_un_connected") << "\n";
    return kExitOk;
  }
  if (!service->Send(control::Disconnect{})) return Fail(kExitServiceUnreachable, Tr("msg_service_not_running", settings_.socketPath));
  Progress(Tr("str_disconnecing"));
  const auto deadline = std::chrono::steady_clock::now() + kDisconnectTime;
  // Waits until the deadline for idle, disconnected or failed, or for the service to disappear.
  while (std::chrono::steady_clock::now() < deadline) {
    if (io_.interrupted()) return kExitInterrupted;
    const auto event = service->Next(kTick);
    if (!event) {
      // The service went, and its tunnel with it.
      if (service->Gone()) break;
      continue;
    }
    // A refused disconnect means the tunnel belongs to another user.
    if (const auto* refused = std::get_if<control::Refused>(&*event); refused && refused->verb == "disconnect")
      return Fail(kExitBusy, Tr("msg_cli_not_your_tunnel"));
    const auto* state = std::get_if<control::State>(&*event);
    if ((state && state->phase == control::Phase::kIdle) || std::holds_alternative<control::Disconnected>(*event) ||
        std::holds_alternative<control::ConnectFailed>(*event)) {
      Out() << Tr("str_disconnected") << "\n";
      return kExitOk;
    }
  }
  if (service->Gone()) {
    Out() << Tr("str_disconnected") << "\n";
    return kExitOk;
  }
  // The deadline passed while the service was still there.
  return Fail(kExitFailed, Tr("str_cli_still_disconnecting"));
}

// ------------------------------------------------------------------ status

int Commands::Status(const Invocation& inv) {
  int code = kExitOk;
  auto service = OpenService(code);
  if (!service) return code;
  std::optional<Account> account;
  // The account is optional and is used only to show a server name for the state's address.
  if (const auto last = LoadLastLogin()) account = ReadAccount(last->answer);

  auto show = [&](const control::State& state) {
    StatusContext context;
    if (account && !state.address.empty()) {
      // The server is looked up by the address the service reports.
      if (const auto i = FindServer(account->servers, state.address)) context.serverName = account->servers[*i].record.name;
    }
    context.now = io_.now ? io_.now() : 0;
    context.localTime = io_.localTime;
    if (inv.json) {
      Out() << StatusJson(state, context);
    } else {
      Out() << StatusText(state, context, settings_.translate);
    }
    Out() << std::flush;
  };
  control::State shown = service->Hello();
  show(shown);
  if (!inv.watch) return kExitOk;

  // Watching: every change, and the byte counts once a second while up.
  auto nextAsk = std::chrono::steady_clock::now() + 1s;
  auto translate = [this](std::string_view key) { return Tr(key); };
  for (;;) {
    if (io_.interrupted()) return kExitOk;
    if (std::chrono::steady_clock::now() >= nextAsk) {
      nextAsk = std::chrono::steady_clock::now() + 1s;
      // Only while connected is a fresh state asked for each second; the reply comes back as a
      // State event carrying the new byte counts.
      if (shown.phase == control::Phase::kConnected && !service->Send(control::Hello{}))
        return Fail(kExitServiceUnreachable, Tr("msg_service_not_running", settings_.socketPath));
    }
    const auto event = service->Next(kTick);
    if (!event) {
      if (service->Gone()) return Fail(kExitServiceUnreachable, Tr("msg_service_not_running", settings_.socketPath));
      continue;
    }
    if (const auto* state = std::get_if<control::State>(&*event)) {
      // An identical state prints nothing, so only real changes are shown.
      if (*state == shown) continue;
      shown = *state;
      // Text output separates blocks with a blank line; JSON objects follow each other directly.
      if (!inv.json) Out() << "\n";
      show(shown);
    } else if (const auto* status = std::get_if<control::Status>(&*event); status && !inv.json) {
      Out() << tunnel::FormatTunnelText({status->text.key, status->text.arg, status->text.code}, translate) << "\n"
            << std::flush;
    }
  }
}

// ------------------------------------------------------------------ update

int Commands::UpdateCheck() {
  Progress(Tr("str_checking"));
  update::SetUpdateState(update::kUpdateNotFinished);
  int outcome = update::kUpdateNotFinished;
  bool announced = false;
  {
    update::CAutoUpdater check;
    check.Start();
    while (!check.WaitFor(kTick)) {
      if (io_.interrupted()) return kExitInterrupted;
    }
    outcome = update::UpdateState();
    announced = check.NewerVersionAnnounced();
  }
  // A hand-off or a newer version announced for an installed copy returns kExitUpdateAvailable. No
  // version file and any other result count as network failures.
  switch (outcome) {
    case update::kUpdateHandOff:
      Out() << Tr("str_cli_update_waiting") << "\n";
      return kExitUpdateAvailable;
    case update::kUpdateNothingToDo:
      // An installed copy: the package manager (or the site) brings it.
      if (announced) {
        Out() << Tr("str_cli_update_elsewhere") << "\n";
        return kExitUpdateAvailable;
      }
      Out() << Tr("str_cli_up_to_date") << "\n";
      return kExitOk;
    case update::kUpdateNoVersionFile:
      return Fail(kExitNetwork, Tr("msg_noversion"));
    default:
      return Fail(kExitNetwork, Tr("msg_checkupdate_err"));
  }
}

}  // namespace mv::cli
