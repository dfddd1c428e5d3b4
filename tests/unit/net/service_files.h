#pragma once
// What a test sees of a running marevo-service, on either system: its port,
// its folder with the data file and the request log, and the fields of the
// logged requests. How the service is started and ended is the system's own
// (service_fixture.h).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace mv::test {

class ServiceFiles {
 public:
  int port() const { return port_; }
  // "127.0.0.1:<port>" followed by `path`: an address as the service's own
  // configuration would hold it (no scheme).
  std::string Url(const std::string& path) const { return "127.0.0.1:" + std::to_string(port_) + path; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string DataPath() const { return (dir_ / "data.ini").string(); }
  std::string LogPath() const { return (dir_ / "requests.jsonl").string(); }

  // Replaces the data file whole; the service reads it for every request.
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

 protected:
  std::filesystem::path dir_;
  int port_ = 0;
};

// The string value of `"key":` in one JSON line of the request log (the
// first occurrence), unescaped; "<missing>" when absent.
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

}  // namespace mv::test
