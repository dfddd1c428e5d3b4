#pragma once
// The Windows build's stand-in for tests/unit/net/service_fixture.h: runs
// the build machine's marevo-service (a Linux program, started through
// wine's own process layer) on a free loopback port. Its folder lies under
// wine's "Z:" drive, so both sides name the same files.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

#include "unit/net/service_files.h"

namespace mv::test {

// No network namespaces here; tests that need one skip themselves.
inline bool EnterPrivateNetwork() { return false; }

// "Z:/tmp/x" or "Z:\tmp\x" -> "/tmp/x"; other text as it is.
inline std::string UnixPath(std::string p) {
  if (p.size() >= 2 && (p[0] == 'Z' || p[0] == 'z') && p[1] == ':') p.erase(0, 2);
  for (auto& c : p)
    if (c == '\\') c = '/';
  return p;
}

// Wine starts programs of the build machine like its own, but gives them
// no pipes (its pipes have no Unix side) and cannot end them: so a small
// shell puts the output in a file and the process id beside it, and the
// service is ended by /bin/kill. `timeout` ends it should a test crash.
inline std::string ShellQuote(const std::string& word) {
  std::string q = "'";
  for (const char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command line of the build machine; does not wait for it.
inline bool StartUnixShell(const std::string& commandLine) {
  platform::LaunchOptions launch;
  launch.program = "Z:/bin/sh";
  launch.argv = {"/bin/sh", "-c", commandLine};
  int error = 0;
  return platform::MakeSystemLauncher()->Start(launch, error) != nullptr;
}

inline std::string ReadWhole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits up to `limit` until `done` holds.
template <typename Done>
bool WaitFor(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class ServiceProcess : public ServiceFiles {
 public:
  explicit ServiceProcess(const std::string& data, std::vector<std::string> extraArgs = {}) {
    std::string tmpl = "Z:/tmp/mvservice.XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    SetData(data);
    const std::string unixDir = UnixPath(dir_.string());
    std::string line = "echo $$ > " + ShellQuote(unixDir + "/pid.new") + " && mv " + ShellQuote(unixDir + "/pid.new") +
                       " " + ShellQuote(unixDir + "/pid") + " && exec /usr/bin/timeout 600 " +
                       ShellQuote(MV_SERVICE_BIN) + " --port 0 --data " + ShellQuote(UnixPath(DataPath())) +
                       " --log " + ShellQuote(UnixPath(LogPath()));
    for (auto& a : extraArgs) line += " " + ShellQuote(UnixPath(a));
    line += " > " + ShellQuote(unixDir + "/stdout") + " 2>&1";
    if (!StartUnixShell(line)) throw std::runtime_error("cannot start /bin/sh");
    std::string out;
    WaitFor([&] { return (out = ReadWhole(dir_ / "stdout")).find('\n') != std::string::npos; },
            std::chrono::seconds(10));
    const auto colon = out.rfind(':');
    if (out.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
      Stop();
      throw std::runtime_error("marevo-service did not start: " + out);
    }
    port_ = std::atoi(out.c_str() + colon + 1);
  }

  ~ServiceProcess() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

 private:
  // Ends the service. Nobody waits for the end: every service has a port
  // and a folder of its own.
  void Stop() {
    std::string pid;
    WaitFor([&] { return !(pid = ReadWhole(dir_ / "pid")).empty(); }, std::chrono::seconds(5));
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r')) pid.pop_back();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return;
    StartUnixShell("kill " + pid);
  }
};

inline bool MakeSelfSignedCertificate(const std::filesystem::path& dir) {
  const std::string d = UnixPath(dir.string());
  if (!StartUnixShell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                      " -addext subjectAltName=IP:127.0.0.1 -keyout " + ShellQuote(d + "/key.pem") + " -out " +
                      ShellQuote(d + "/cert.new") + " >/dev/null 2>&1 && mv " + ShellQuote(d + "/cert.new") + " " +
                      ShellQuote(d + "/cert.pem")))
    return false;
  return WaitFor([&] { return std::filesystem::exists(dir / "cert.pem"); }, std::chrono::seconds(20));
}

}  // namespace mv::test
