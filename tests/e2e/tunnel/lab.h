#pragma once
// The tunnel lab as the tests and benchmarks see it from inside the client
// namespace (see run_in_lab.sh): OpenVPN servers in the server namespace,
// a program folder for the client, and a few questions to iproute2.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace mv::lab {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Lab {
  std::string serverNs;
  std::string clientNs;
  fs::path dir;
  std::string serverIp;
  std::string clientIp;

  // The lab this program runs in; nullopt outside one.
  static std::optional<Lab> FromEnvironment() {
    auto get = [](const char* name) -> std::string {
      const char* v = std::getenv(name);
      return v ? v : "";
    };
    Lab lab{get("MV_LAB_SERVER_NS"), get("MV_LAB_CLIENT_NS"), get("MV_LAB_DIR"),
            get("MV_LAB_SERVER_IP"), get("MV_LAB_CLIENT_IP")};
    if (lab.serverNs.empty() || lab.dir.empty() || lab.serverIp.empty()) return std::nullopt;
    return lab;
  }
};

// Runs a shell command (tests only); true when it exits with 0. Its output
// goes to `output` when given.
inline bool ShellOk(const std::string& command, std::string* output = nullptr) {
  std::string out;
  int status = -1;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    status = ::pclose(p);
  }
  if (output) *output = std::move(out);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Output of a shell command (tests only).
inline std::string Shell(const std::string& command) {
  std::string out;
  (void)ShellOk(command, &out);
  return out;
}

inline std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Polls `done` until it holds or the time is up.
template <typename F>
bool Eventually(F&& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

inline constexpr const char* kUser = "alice";
// Blanks, quotes and backslashes: the answer over the management socket
// must carry them unchanged.
inline constexpr const char* kPassword = "pa ss\"w\\rd'x";

// An OpenVPN server in the server namespace (TAP, user name and password
// checked by a script, no client certificate), with its own device and
// subnet. Assigns `kUser` the address <subnet>.77.
class OpenVpnServer {
 public:
  struct Options {
    std::string name = "udp";
    std::string proto = "udp";  // "udp" or "tcp-server"
    int port = 1194;
    std::string subnet = "10.213.1";
    // Pushed keep-alive; off, the server only pings (so that a client's own
    // short time-out stays in force).
    bool keepalive = true;
    // More lines for the server's configuration.
    std::string extra = "";
  };

  OpenVpnServer(const Lab& lab, Options options) : options_(std::move(options)), ns_(lab.serverNs) {
    dir_ = lab.dir / ("server-" + options_.name);
    fs::create_directories(dir_ / "ccd");
    WriteText(dir_ / "ccd" / kUser, "ifconfig-push " + options_.subnet + ".77 255.255.255.0\n");
    WriteText(dir_ / "password", std::string(kPassword) + "\n");
    WriteText(dir_ / "check.sh",
              "#!/bin/sh\n"
              "# $1: a file with the user name and the password, one a line\n"
              "[ \"$(sed -n 1p \"$1\")\" = " + std::string(kUser) + " ] &&\n"
              "[ \"$(sed -n 2p \"$1\")\" = \"$(cat " + (dir_ / "password").string() + ")\" ]\n");
    fs::permissions(dir_ / "check.sh", fs::perms::owner_all);
    std::string conf =
        "dev mvsrv" + options_.name + "\n"
        "dev-type tap\n"
        "proto " + options_.proto + "\n"
        "port " + std::to_string(options_.port) + "\n"
        "local " + lab.serverIp + "\n"
        "server " + options_.subnet + ".0 255.255.255.0\n"
        "ca " + (lab.dir / "ca.crt").string() + "\n"
        "cert " + (lab.dir / "server.crt").string() + "\n"
        "key " + (lab.dir / "server.key").string() + "\n"
        "dh none\n"
        "verify-client-cert none\n"
        "username-as-common-name\n"
        "script-security 2\n"
        "auth-user-pass-verify " + (dir_ / "check.sh").string() + " via-file\n"
        "client-config-dir " + (dir_ / "ccd").string() + "\n"
        "verb 3\n";
    conf += options_.keepalive ? "keepalive 2 10\n" : "ping 1\n";
    conf += options_.extra;
    WriteText(dir_ / "server.conf", conf);

    platform::LaunchOptions launch;
    launch.program = "/usr/sbin/ip";
    launch.argv = {"ip", "netns", "exec", lab.serverNs, "openvpn", "--config",
                 (dir_ / "server.conf").string(), "--log", (dir_ / "server.log").string()};
    int error = 0;
    process_ = platform::MakeSystemLauncher()->Start(launch, error);
    ready_ = process_ && Eventually([this] {
      return Log().find("Initialization Sequence Completed") != std::string::npos;
    }, 10s);
  }

  ~OpenVpnServer() {
    // The next server on this port must not start cut off.
    if (cut_) (void)Restore();
    if (!process_) return;
    ::kill(process_->Pid(), SIGTERM);
    if (!Eventually([this] { return process_->TryExitCode().has_value(); }, 5s)) {
      process_->Terminate();
      process_->Wait();
    }
  }

  bool Ready() const { return ready_; }
  std::string Log() const { return ReadText(dir_ / "server.log"); }
  // Cuts the server off, as if it had died without a word: from now on
  // nothing reaches its port and nothing leaves from it (a packet filter in
  // the server namespace; no ICMP answer either). Not SIGSTOP: any SIGCONT
  // to the test run's process group would undo that, and the kernel sends
  // one itself when that group is orphaned while a member is stopped.
  // False when the filter could not be set up; `error` then says why.
  [[nodiscard]] bool CutOff(std::string* error = nullptr) {
    const std::string l4 = options_.proto == "udp" ? "udp" : "tcp";
    const std::string port = std::to_string(options_.port);
    WriteText(dir_ / "cut.nft",
              "table inet " + CutTable() + " {\n"
              "  chain input { type filter hook input priority 0; " + l4 + " dport " + port + " drop; }\n"
              "  chain output { type filter hook output priority 0; " + l4 + " sport " + port + " drop; }\n"
              "}\n");
    cut_ = ShellOk("ip netns exec " + ns_ + " nft -f " + (dir_ / "cut.nft").string(), error);
    return cut_;
  }
  // Lets the traffic through again.
  [[nodiscard]] bool Restore(std::string* error = nullptr) {
    const bool ok = ShellOk("ip netns exec " + ns_ + " nft delete table inet " + CutTable(), error);
    if (ok) cut_ = false;
    return ok;
  }

 private:
  std::string CutTable() const { return "mvcut_" + options_.name; }

  Options options_;
  std::string ns_;
  fs::path dir_;
  std::unique_ptr<platform::Process> process_;
  bool ready_ = false;
  bool cut_ = false;
};

// The client's program folder as the build lays it out: OpenVPN's folder
// with the shipped template (plus `extraTemplateLines`, later lines
// overriding earlier ones), the link to OpenVPN and the lab's CA, and the
// route folder with the helper and the shipped tables.
inline void MakeProgramFolder(const Lab& lab, const fs::path& binDir, const fs::path& folder,
                              const std::string& extraTemplateLines = "") {
  fs::create_directories(folder / "openvpn");
  fs::create_directories(folder / "route");
  WriteText(folder / "openvpn" / "template.ovpn",
            ReadText(binDir / "openvpn" / "template.ovpn") + extraTemplateLines);
  fs::create_symlink(fs::read_symlink(binDir / "openvpn" / "openvpn"), folder / "openvpn" / "openvpn");
  fs::copy_file(lab.dir / "ca.crt", folder / "openvpn" / "ca.crt");
  for (const auto& entry : fs::directory_iterator(binDir / "route"))
    fs::create_symlink(entry.path(), folder / "route" / entry.path().filename());
}

// A service of the lab's (marevod) started with its output in `log`, ready
// once the log says "listening": a socket left by a run that was killed may
// be there before. Null when it did not start or ended first.
inline std::unique_ptr<platform::Process> StartListening(const std::string& program, std::vector<std::string> argv,
                                                         const fs::path& log) {
  platform::LaunchOptions launch;
  launch.program = program;
  launch.argv = std::move(argv);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  launch.stdoutFd = launch.stderrFd = fd;
  int error = 0;
  auto process = platform::MakeSystemLauncher()->Start(launch, error);
  if (fd >= 0) ::close(fd);
  if (!process) return nullptr;
  const bool ready = Eventually(
      [&] { return ReadText(log).find("listening") != std::string::npos || process->TryExitCode(); }, 20s);
  if (!ready || process->TryExitCode()) {
    if (!process->TryExitCode()) process->Terminate();
    process->Wait();
    return nullptr;
  }
  return process;
}

// Sends `signal` and waits for the end: 20 s, then it is terminated.
inline void StopProcess(std::unique_ptr<platform::Process>& process, int signal) {
  if (!process) return;
  ::kill(process->Pid(), signal);
  if (!Eventually([&] { return process->TryExitCode().has_value(); }, 20s)) process->Terminate();
  process->Wait();
  process.reset();
}

}  // namespace mv::lab
