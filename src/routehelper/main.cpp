// The route helper shipped in "route/": applies one route table file.
//   mvroute /STATIC_FILE_NAME <file> [/DEFAULT_GATEWAY <a.b.c.d|none>
//           /DEFAULT_INTERFACE <name>] [other /FLAGS ...]
// The two /DEFAULT_ flags carry the default route the client noted before
// its tunnel started; "default" in the table means that route. Without them
// the helper looks the default route up itself (skipping TUN/TAP devices).
// Other flags are accepted and ignored, so the command lines of the tables
// stay as they are. Failures go to standard error, one a line. Exit status:
// 0 every row applied, 1 some rows failed, 2 the file could not be read or
// named.
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/route_apply.h"
#include "platform/route_table.h"

int main(int argc, char* argv[]) {
  std::string file;
  std::optional<std::string> gateway, interface;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) break;
    if (flag == "/STATIC_FILE_NAME") file = argv[++i];
    else if (flag == "/DEFAULT_GATEWAY") gateway = argv[++i];
    else if (flag == "/DEFAULT_INTERFACE") interface = argv[++i];
  }
  if (file.empty()) {
    std::fprintf(stderr, "usage: %s /STATIC_FILE_NAME <table>\n", argv[0]);
    return 2;
  }
  std::optional<mv::platform::NetInterfaces::DefaultRoute> recorded;
  if (interface && !interface->empty()) {
    recorded = mv::platform::NetInterfaces::DefaultRoute{
        gateway && *gateway != "none" ? *gateway : std::string(), *interface};
    if (!recorded->gateway.empty() && !mv::routes::ParseDottedQuad(recorded->gateway)) {
      std::fprintf(stderr, "%s: bad /DEFAULT_GATEWAY %s\n", file.c_str(), recorded->gateway.c_str());
      return 2;
    }
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read it\n", file.c_str());
    return 2;
  }
  std::vector<mv::routes::RouteRow> rows;
  std::string line;
  int lineNo = 0;
  bool bad = false;
  while (std::getline(in, line)) {
    ++lineNo;
    if (lineNo == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    const auto parsed = mv::routes::ParseRouteLine(line);
    if (parsed.kind == mv::routes::ParsedLine::Kind::kRoute) {
      rows.push_back(parsed.row);
    } else if (parsed.kind == mv::routes::ParsedLine::Kind::kError) {
      std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), lineNo, parsed.error.c_str());
      bad = true;
    }
  }
  const auto report = mv::routes::ApplyRoutes(rows, recorded);
  for (const auto& e : report.errors) std::fprintf(stderr, "%s: %s\n", file.c_str(), e.c_str());
  if (report.failed > static_cast<int>(report.errors.size()))
    std::fprintf(stderr, "%s: %d rows failed in all\n", file.c_str(), report.failed);
  return bad || report.failed ? 1 : 0;
}
