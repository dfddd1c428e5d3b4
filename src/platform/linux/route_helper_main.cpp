// The route helper shipped in "route/": applies one route table file.
//   mvroute /STATIC_FILE_NAME <file> [other /FLAGS ...]
// Flags other than /STATIC_FILE_NAME are accepted and ignored, so the command
// lines of the tables stay as they are. Exit status: 0 every row applied,
// 1 some rows failed, 2 the file could not be read or named.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/route_apply.h"
#include "platform/route_table.h"

int main(int argc, char* argv[]) {
  std::string file;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "/STATIC_FILE_NAME" && i + 1 < argc) file = argv[++i];
  }
  if (file.empty()) {
    std::fprintf(stderr, "usage: %s /STATIC_FILE_NAME <table>\n", argv[0]);
    return 2;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], file.c_str());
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
  const auto report = mv::routes::ApplyRoutes(rows);
  for (const auto& e : report.errors) std::fprintf(stderr, "%s\n", e.c_str());
  return bad || report.failed ? 1 : 0;
}
