/*
 * Dials PPTP or L2TP links by running pppd, pptp or xl2tpd as child processes, with one worker
 * thread per link. Dial checks the phonebook entry and the credentials, files a shared Link record
 * under a fresh id and starts Run on its own thread. Run writes the private option files, may load
 * an IPsec connection into the IKE daemon over vici, may add a host route to the server, then
 * feeds the child's output lines to DialProgress until the child exits. The dialer's mutex guards
 * only the map; each record's own fields are read and set under the record's mutex by HangUp,
 * WaitForDisconnect, HoldsPassword and LocalAddress. Ended records stay in the map, and their
 * threads are joined by the next Dial or by the destructor.
 */
#include "platform/linux/pppd_dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/ini_store.h"
#include "platform/ipsec_policy.h"
#include "platform/linux/ppp_child.h"
#include "platform/linux/ppp_progress.h"
#include "platform/linux/vici.h"
#include "platform/ras_errors.h"
#include "platform/route_table.h"
#include "platform/secret.h"

namespace mv::platform {
namespace {

using namespace std::chrono_literals;

// Sent to the daemon as its own timeout, and with 2000 ms added as the wait of the socket call, so
// the daemon can answer before the call gives up.
constexpr int kIkeInitiateMs = 20000;
constexpr int kIkeCallMs = 5000;
// After SIGTERM to the child's group, Run waits this long, then sends SIGKILL on every further
// loop pass until the child exits.
constexpr auto kStopGrace = 5s;

// PATH is not consulted: the first executable match in these folders wins. An empty result fails
// Executable, and the dial then ends with kDeviceTypeDoesNotExist.
std::string FindTool(const char* name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

bool Executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// An existing path is accepted only if lstat shows a real directory, not a symlink, owned by the
// effective user. Its mode is then forced back to 0700 even if it had been widened.
bool PrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         ::chmod(path.c_str(), 0700) == 0;
}

// Gives nullopt for an empty name, for a getifaddrs failure, or when the interface has no IPv4
// address. Otherwise it returns the first IPv4 address found.
std::optional<std::string> InterfaceAddress(const std::string& name) {
  if (name.empty()) return std::nullopt;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || name != i->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) found = std::string(text);
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

// Both the map and the worker thread hold a record. id, entry and notifier are set before the
// thread starts. Fields from hangUp on are guarded by mutex, and changed is signalled whenever
// hangUp or ended is set.
struct PppdDialer::Link {
  DialConnection id = 0;
  ppp::EntrySettings entry;
  std::string userName;
  std::string password;
  DialNotifier notifier;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable changed;
  bool hangUp = false;
  bool connected = false;
  bool ended = false;
  std::string interface;
  std::string local;
};

// Euid 0 gets the fixed folder. Others get XDG_RUNTIME_DIR/marevo when that variable is set and
// non-empty, else /tmp/marevo-<euid>; euid 1000, for example, gives /tmp/marevo-1000.
PppdDialerConfig SystemDialerConfig() {
  PppdDialerConfig c;
  if (::geteuid() == 0) {
    c.runtimeDir = "/run/marevod/ppp";  // never /run/marevo: the socket folder, open to the group
  } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    c.runtimeDir = std::string(xdg) + "/marevo";
  } else {
    c.runtimeDir = "/tmp/marevo-" + std::to_string(::geteuid());
  }
  c.viciSocket = vici::kDefaultSocket;
  c.tools.pppd = FindTool("pppd");
  c.tools.pptp = FindTool("pptp");
  c.tools.xl2tpd = FindTool("xl2tpd");
  c.tools.ip = FindTool("ip");
  return c;
}

// Only a probe: the device is opened read-write and closed at once.
bool KernelPppAvailable(const std::string& device) {
  const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::shared_ptr<Dialer> CreateSystemDialer(const std::string& runtimeDir) {
  auto config = SystemDialerConfig();
  if (!runtimeDir.empty()) config.runtimeDir = runtimeDir;
  return std::make_shared<PppdDialer>(config);
}

PppdDialer::PppdDialer(PppdDialerConfig config) : config_(std::move(config)) {}

// The map is moved out under the lock, and every link's hangUp is set before any join, so all
// links stop together. A link whose thread is the one running this destructor is detached, because
// joining the calling thread throws.
PppdDialer::~PppdDialer() {
  std::map<DialConnection, std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mutex_);
    links.swap(links_);
  }
  for (auto& [id, link] : links) {
    {
      std::lock_guard lock(link->mutex);
      link->hangUp = true;
    }
    link->changed.notify_all();
  }
  for (auto& [id, link] : links) {
    if (!link->thread.joinable()) continue;
    if (link->thread.get_id() == std::this_thread::get_id()) link->thread.detach();
    else link->thread.join();
  }
}

// Returns a shared_ptr copy, so the caller can keep using the record after the map lock is
// released.
std::shared_ptr<PppdDialer::Link> PppdDialer::Find(DialConnection connection) {
  std::lock_guard lock(mutex_);
  const auto it = links_.find(connection);
  return it == links_.end() ? nullptr : it->second;
}

int PppdDialer::Dial(const DialParams& params, DialNotifier notifier, DialConnection& connection) {
  // Zeroed first, so every refusal below leaves the caller with 0.
  connection = 0;
  if (!fs::RegularFileExists(params.phonebook)) return ras::kCannotOpenPhonebook;
  const auto parsed = ppp::ParseEntry(params.entry, ini::ReadSection(params.phonebook, params.entry),
                                      params.phoneNumber);
  if (parsed.error != 0) return parsed.error;
  if (!ppp::IsValidPppWord(params.userName) || !ppp::IsValidPppWord(params.password))
    return ras::kWrongInfoSpecified;

  auto link = std::make_shared<Link>();
  link->entry = parsed.settings;
  link->userName = params.userName;
  link->password = params.password;
  link->notifier = std::move(notifier);
  std::vector<std::thread> finished;
  bool busy = false;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, other] : links_) {
      std::lock_guard l(other->mutex);
      // Only one live dial per entry name: any record not yet ended with the same name makes this
      // dial busy.
      busy = busy || (!other->ended && other->entry.name == link->entry.name);
      // Threads of finished links are collected here; their records stay so
      // that a late question about them still gets an answer.
      if (other->ended && other->thread.joinable()) finished.push_back(std::move(other->thread));
    }
    if (!busy) {
      // Ids start at 1, so 0 never names a link.
      link->id = ++next_;
      connection = link->id;
      links_[link->id] = link;
      // The lambda holds its own shared_ptr, keeping the record alive for the thread. Starting
      // under mutex_ puts the record in the map before Run can run.
      link->thread = std::thread([this, link] { Run(link); });
    }
  }
  // Joined outside mutex_, since an ended thread may still be in its last notifier call. If that
  // call reached Dial, the thread is this one, so it is detached rather than joined.
  for (std::thread& t : finished) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
  if (busy) secret::Wipe(link->password);
  return busy ? ras::kDialAlreadyInProgress : 0;
}

// Every exit goes through end. It cleans up, wipes the password, sets ended and wakes waiters, and
// only after that sends the final notice, so WaitForDisconnect can return before or during that
// last callback.
void PppdDialer::Run(const std::shared_ptr<Link>& link) {
  const ppp::EntrySettings& entry = link->entry;
  const bool pptp = entry.protocol == ppp::Protocol::Pptp;
  const ppp::LinkFiles files = ppp::FilesFor(config_.runtimeDir, entry.name);
  ppp::DialProgress progress;
  auto notify = [&](const ppp::Notice& n) {
    if (link->notifier) link->notifier(n.state, n.error);
  };
  auto step = [&](int state) {
    if (auto n = progress.Advance(state)) notify(*n);
  };
  auto userHangUp = [&] {
    std::lock_guard lock(link->mutex);
    return link->hangUp;
  };

  bool ikeLoaded = false;
  std::optional<ppp::DefaultRoute> serverRoute;
  // Undoes only what was done. The route is removed only if its add succeeded. IKE is unloaded
  // once loading was attempted, even if it failed halfway. Every file is unlinked whether written
  // or not, and rmdir removes the folder only if it is empty.
  auto cleanUp = [&] {
    if (serverRoute) (void)ppp::RunToEnd(ppp::ServerRouteCommand(config_.tools, false, entry.server, *serverRoute), 5s);
    if (ikeLoaded) {
      (void)vici::Call(config_.viciSocket, "terminate", vici::Message().Add("ike", entry.name).Add("timeout", "3000"),
                       kIkeCallMs);
      (void)vici::Call(config_.viciSocket, "unload-conn", vici::Message().Add("name", entry.name), kIkeCallMs);
      (void)vici::Call(config_.viciSocket, "unload-shared", vici::Message().Add("id", entry.name), kIkeCallMs);
    }
    for (const std::string* f : {&files.pppOptions, &files.xl2tpdConf, &files.l2tpSecrets, &files.xl2tpdControl,
                                 &files.xl2tpdPid, &files.ikeConf})
      ::unlink(f->c_str());
    ::rmdir(files.dir.c_str());
  };
  auto end = [&](std::optional<ppp::Notice> final) {
    cleanUp();
    {
      // The record stays for late questions; the password does not.
      std::lock_guard lock(link->mutex);
      secret::Wipe(link->password);
      link->ended = true;
    }
    link->changed.notify_all();
    if (final) notify(*final);
  };
  // A negative State means nothing has been reported yet, so the failure is given as state 0.
  auto fail = [&](int error) { end(ppp::Notice{progress.State() < 0 ? 0 : progress.State(), error}); };

  // Reported before any check, so a dial that fails at once still produces a first notice.
  step(0);
  // Opening the port is opening the kernel's PPP device: without it no
  // program is started at all.
  if (!KernelPppAvailable(config_.pppDevice)) return fail(ras::kDeviceDoesNotExist);
  // pppd is always needed, plus pptp for PPTP or xl2tpd for L2TP.
  if (!Executable(config_.tools.pppd) || !Executable(pptp ? config_.tools.pptp : config_.tools.xl2tpd))
    return fail(ras::kDeviceTypeDoesNotExist);
  if (!PrivateDirectory(config_.runtimeDir) || !PrivateDirectory(files.dir)) return fail(ras::kCannotWritePhonebook);
  std::string options;
  {
    std::lock_guard lock(link->mutex);
    // The options are built under the record's lock because they include the password. The text is
    // wiped right after it is written.
    options = ppp::PppdOptions(entry, link->userName, link->password, config_.tools);
  }
  bool written = fs::WriteFileAtomic(files.pppOptions, options, 0600);
  secret::Wipe(options);
  if (!pptp) {
    written = written && fs::WriteFileAtomic(files.xl2tpdConf, ppp::Xl2tpdConf(entry, files), 0600) &&
              fs::WriteFileAtomic(files.l2tpSecrets, "", 0600);
  }
  if (!written) return fail(ras::kCannotWritePhonebook);

  // IPsec applies only to L2TP and only when the policy asks for it. The key comes from the
  // credentials file.
  if (!pptp && policy::IpsecInUse()) {
    const std::string key = StoredPreSharedKey(entry.name);
    if (key.empty()) return fail(ras::kIpsecNoPreSharedKey);
    const vici::Message conn = ppp::IkeConnection(entry);
    (void)fs::WriteFileAtomic(files.ikeConf, vici::RenderConf(conn), 0600);
    // Set before the load calls, so a half-loaded connection is still unloaded by cleanUp.
    ikeLoaded = true;
    if (!vici::Succeeded(vici::Call(config_.viciSocket, "load-shared", ppp::IkeSharedKey(entry, key), kIkeCallMs)) ||
        !vici::Succeeded(vici::Call(config_.viciSocket, "load-conn", conn, kIkeCallMs)))
      return fail(ras::kIpsecNegotiationFailed);
    step(1);
    step(2);
    std::string why;
    // Can block for up to 22 s. A hang-up is noticed only once it returns.
    const auto answer = vici::Call(
        config_.viciSocket, "initiate",
        vici::Message().Add("child", entry.name).Add("ike", entry.name).Add("timeout", std::to_string(kIkeInitiateMs)),
        kIkeInitiateMs + 2000);
    if (userHangUp()) return fail(ras::kUserDisconnection);
    // No answer at all, or a reason containing "timeout", gives kIpsecTimeout; any other failure
    // gives kIpsecNegotiationFailed.
    if (!vici::Succeeded(answer, &why))
      return fail(!answer || why.find("timeout") != std::string::npos ? ras::kIpsecTimeout
                                                                       : ras::kIpsecNegotiationFailed);
  }

  // The host route is added only when the link takes the default route, the option is on, the
  // server is a literal dotted quad and ip exists. It is recorded only when ip exits with 0.
  if (entry.defaultGateway && config_.manageServerRoute && routes::ParseDottedQuad(entry.server) &&
      Executable(config_.tools.ip)) {
    if (const auto table = fs::ReadFile(config_.procNetRoute)) {
      const auto route = ppp::ParseDefaultRoute(*table);
      if (route && ppp::RunToEnd(ppp::ServerRouteCommand(config_.tools, true, entry.server, *route), 5s) ==
                       std::optional<int>(0))
        serverRoute = route;
    }
  }

  // PPTP runs pppd directly; L2TP runs xl2tpd, which starts pppd.
  auto child = ppp::ChildProcess::Start(pptp ? ppp::PppdCommand(config_.tools, files)
                                             : ppp::Xl2tpdCommand(config_.tools, files));
  if (!child) return fail(ras::kDeviceTypeDoesNotExist);
  step(1);

  std::optional<std::chrono::steady_clock::time_point> stopSent;
  bool hungUp = false;
  std::optional<int> status;
  while (!status) {
    std::string line;
    // Each pass waits at most 200 ms for a line, which bounds how long a hang-up goes unseen.
    const auto read = child->ReadLine(line, 200ms);
    if (read == ppp::ChildProcess::Read::Line) {
      for (const ppp::Notice& n : progress.Feed(line)) {
        // Interface and address are copied under the lock for LocalAddress.
        if (n.state == kStateConnected) {
          std::lock_guard lock(link->mutex);
          link->connected = true;
          link->interface = progress.Interface();
          link->local = progress.LocalAddress();
        }
        notify(n);
      }
    }
    hungUp = hungUp || userHangUp();
    // SIGTERM goes once, to the whole process group, on a user hang-up or when progress reports
    // the link over.
    if ((hungUp || progress.LinkOver()) && !stopSent) {
      child->SignalGroup(SIGTERM);
      stopSent = std::chrono::steady_clock::now();
    } else if (stopSent && std::chrono::steady_clock::now() - *stopSent > kStopGrace) {
      child->SignalGroup(SIGKILL);
    }
    // The exit status is polled only when no line arrived, so pending output is read first. Once
    // the output has ended, a 20 ms pause stands in for the read wait.
    if (read != ppp::ChildProcess::Read::Line) {
      status = child->TryWait();
      if (!status && read == ppp::ChildProcess::Read::End) std::this_thread::sleep_for(20ms);
    }
  }
  // What the program printed last still counts (its final error lines).
  for (std::string line; child->ReadLine(line, 0ms) == ppp::ChildProcess::Read::Line;) (void)progress.Feed(line);
  child.reset();
  // Finish turns the exit status, the protocol and the hang-up flag into the final notice, if any.
  end(progress.Finish(*status, pptp, hungUp));
}

// Unknown ids also return 0. Only the flag is set; Run acts on it at its next check.
int PppdDialer::HangUp(DialConnection connection) {
  const auto link = Find(connection);
  if (!link) return 0;
  {
    std::lock_guard lock(link->mutex);
    link->hangUp = true;
  }
  link->changed.notify_all();
  return 0;
}

// Blocks until Run's end. An unknown id gives false; an ended record gives true at once, since
// records are not removed.
bool PppdDialer::WaitForDisconnect(DialConnection connection) {
  const auto link = Find(connection);
  if (!link) return false;
  std::unique_lock lock(link->mutex);
  link->changed.wait(lock, [&] { return link->ended; });
  return true;
}

std::string PppdDialer::CredentialsFile() const { return config_.runtimeDir + "/credentials.ini"; }

// The phonebook is ignored. Secrets go to the credentials file, one section per entry.
int PppdDialer::SetCredentials(const std::string& /*phonebook*/, const std::string& entry,
                               const EntryCredentials& credentials) {
  if (!ppp::IsValidEntryName(entry)) return ras::kCannotFindPhonebookEntry;
  if (!PrivateDirectory(config_.runtimeDir)) return ras::kCannotWritePhonebook;
  const std::string file = CredentialsFile();
  // Created private before the first secret goes in; rewrites keep the mode.
  if (!fs::RegularFileExists(file) && !fs::WriteFileAtomic(file, "", 0600)) return ras::kCannotWritePhonebook;
  bool ok = true;
  // Every write is attempted even after one fails; ok remembers any failure.
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    ok = ini::WriteString(file, entry, key, value) && ok;
  };
  // A pre-shared key touches only PreSharedKey; other kinds write or clear UserName and Password
  // together.
  if (credentials.kind == EntryCredentials::Kind::PreSharedKey) {
    put("PreSharedKey", credentials.clearSaved ? std::nullopt : std::optional<std::string>(credentials.secret));
  } else if (credentials.clearSaved) {
    put("UserName", std::nullopt);
    put("Password", std::nullopt);
  } else {
    put("UserName", credentials.userName);
    put("Password", credentials.secret);
  }
  return ok ? 0 : ras::kCannotWritePhonebook;
}

std::string PppdDialer::StoredPreSharedKey(const std::string& entry) {
  return ini::ReadString(CredentialsFile(), entry, "PreSharedKey", "");
}

// The password is wiped at end, so this is true from the dial until the link has ended.
bool PppdDialer::HoldsPassword(DialConnection connection) {
  const auto link = Find(connection);
  if (!link) return false;
  std::lock_guard lock(link->mutex);
  return !link->password.empty();
}

std::string PppdDialer::ErrorText(int error) { return ras::ErrorText(error); }

// Answers only while the link is connected and not ended. The live IPv4 address of the interface
// comes first, and the address from pppd's output is the fallback.
std::optional<std::string> PppdDialer::LocalAddress(DialConnection connection) {
  const auto link = Find(connection);
  if (!link) return std::nullopt;
  std::string interface, local;
  {
    std::lock_guard lock(link->mutex);
    if (!link->connected || link->ended) return std::nullopt;
    interface = link->interface;
    local = link->local;
  }
  if (auto address = InterfaceAddress(interface)) return address;
  if (!local.empty()) return local;
  return std::nullopt;
}

}  // namespace mv::platform
