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
#include <vector>

#include "platform/process.h"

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

// Runs a program of the build machine and waits for it; its exit code, or -1.
inline int RunUnixProgram(const std::string& program, const std::vector<std::string>& args) {
  platform::LaunchOptions launch;
  launch.program = "Z:" + program;
  launch.argv = {program};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  int error = 0;
  auto process = platform::MakeSystemLauncher()->Start(launch, error);
  return process ? process->Wait() : -1;
}

class ServiceProcess {
 public:
  explicit ServiceProcess(const std::string& data, std::vector<std::string> extraArgs = {}) {
    std::string tmpl = "Z:/tmp/mvservice.XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    SetData(data);
    platform::PipePair pipe;
    if (!platform::CreatePipe(pipe)) throw std::runtime_error("pipe");
    platform::LaunchOptions launch;
    launch.program = "Z:" MV_SERVICE_BIN;
    launch.argv = {MV_SERVICE_BIN, "--port", "0", "--data", UnixPath(DataPath()), "--log", UnixPath(LogPath())};
    for (auto& a : extraArgs) launch.argv.push_back(UnixPath(a));
    launch.stdoutFd = pipe.write.Get();
    int error = 0;
    process_ = platform::MakeSystemLauncher()->Start(launch, error);
    pipe.write.Close();
    if (!process_) throw std::runtime_error("marevo-service did not start: " + std::to_string(error));
    platform::PipeReader reader(std::move(pipe.read));
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           reader.WaitReadable(std::chrono::milliseconds(100))) {
      char buf[256];
      std::size_t got = 0;
      if (reader.Peek(buf, sizeof buf, got) != platform::PipeStatus::kOk || got == 0) {
        if (reader.WriterGone()) break;
        continue;
      }
      (void)reader.Read(buf, got, got);
      line.append(buf, got);
    }
    const auto colon = line.rfind(':');
    if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
      Stop();
      throw std::runtime_error("marevo-service did not start: " + line);
    }
    port_ = std::atoi(line.c_str() + colon + 1);
  }

  ~ServiceProcess() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const { return "127.0.0.1:" + std::to_string(port_) + path; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string DataPath() const { return (dir_ / "data.ini").string(); }
  std::string LogPath() const { return (dir_ / "requests.jsonl").string(); }

  void SetData(const std::string& data) const {
    const auto tmp = dir_ / "data.ini.new";
    std::ofstream(tmp, std::ios::binary) << data;
    std::filesystem::rename(tmp, dir_ / "data.ini");
  }

  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::ifstream in(LogPath());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  // The service ends on SIGTERM; wine's TerminateProcess of a Unix child
  // sends it.
  void Stop() {
    if (!process_) return;
    if (!process_->TryExitCode()) {
      (void)process_->Terminate();
      (void)process_->Wait();
    }
    process_.reset();
  }

  std::filesystem::path dir_;
  std::unique_ptr<platform::Process> process_;
  int port_ = 0;
};

inline std::string JsonField(const std::string& line, const std::string& key) {
  const std::string pattern = "\"" + key + "\":\"";
  auto at = line.find(pattern);
  if (at == std::string::npos) return "<missing>";
  std::string out;
  for (std::size_t i = at + pattern.size(); i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') break;
    if (c != '\\' || i + 1 >= line.size()) {
      out += c;
      continue;
    }
    const char e = line[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': out += static_cast<char>(std::strtol(line.substr(i + 1, 4).c_str(), nullptr, 16)); i += 4; break;
      default: out += e;
    }
  }
  return out;
}

inline bool JsonFlag(const std::string& line, const std::string& key) {
  return line.find("\"" + key + "\":true") != std::string::npos;
}

inline bool MakeSelfSignedCertificate(const std::filesystem::path& dir) {
  const std::string d = UnixPath(dir.string());
  return RunUnixProgram("/usr/bin/openssl",
                        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                         "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", d + "/key.pem", "-out",
                         d + "/cert.pem"}) == 0;
}

}  // namespace mv::test
