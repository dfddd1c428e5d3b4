#include "tunnel/routes.h"

#include <cerrno>
#include <cstdio>

#include "app/language.h"
#include "app/log.h"
#include "tunnel/engine.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/workers.h"

namespace mv::tunnel {
namespace {

constexpr const char* kRouteFolder = "route";
constexpr const char* kRouteHelper = "mvroute";
// The flags are those the tables were always applied with; the helper
// accepts them. The add line of mode 1 has always run two of them together.
constexpr const char* kAddLine =
    "mvroute /STATIC_FILE_NAME addroute.tem  /DONT_REQUIRE_URL/IPHLPAPI_ACCESS_DENIED_OK";
constexpr const char* kDeleteLine =
    "mvroute /STATIC_FILE_NAME delroute.tem  /DONT_REQUIRE_URL /IPHLPAPI_ACCESS_DENIED_OK";

struct RegionTable {
  std::string_view region;
  const char* file;
};
// In the order the regions are compared.
constexpr RegionTable kRegionTables[] = {
    {"中国", "china.tem"},
    {"台湾", "taiwan.tem"},
    {"日本", "japan.tem"},
    {"韩国", "korea.tem"},
};

// Starts the helper and lets it run; false (with the error) when it did not start.
bool StartHelper(const std::string& command, int& error) {
  auto process = RunInFolder(command, kRouteHelper, kRouteFolder, -1, -1, -1, &error);
  return process != nullptr;  // the helper is never waited for
}

void LogFailure(const char* format, int error) {
  char line[128];
  std::snprintf(line, sizeof line, format, error);
  log::WriteLogLine(line);
}

}  // namespace

std::string RegionTableFile(std::string_view regionName) {
  for (const auto& t : kRegionTables)
    if (t.region == regionName) return t.file;
  return "";
}

void AddRoutes(int mode) {
  std::string command;
  if (mode == kRouteBefore) {
    command = kAddLine;
  } else {
    const std::string file = RegionTableFile(State().serverRegion.Get());
    if (!file.empty()) {
      if (!FileExists(std::string(kRouteFolder) + "/" + file)) {
        ShowMessageBox(ReplaceHashes(lang::Translate("msg_no_route_file"), file));
        return;
      }
      command = "mvroute /STATIC_FILE_NAME " + file + "  /DONT_REQUIRE_URL /IPHLPAPI_ACCESS_DENIED_OK";
    }
  }
  int error = 0;
  if (!StartHelper(command, error)) LogFailure("Add route table error _code %d\n", error);
}

void DeleteRoutes() {
  int error = 0;
  if (!StartHelper(kDeleteLine, error)) LogFailure("delete route table error _code %d\n", error);
}

RouteChoices RouteChoicesFor(std::optional<int> regionCode, const Translator& translate) {
  RouteChoices c;
  auto item = [&translate](int n) { return translate("str_pip_" + std::to_string(n)); };
  if (!regionCode) {
    for (int n = 0; n <= 5; ++n) c.items.push_back(item(n));
    c.selected = 0;
    c.tip = translate("str_pip_tip_0");
    return c;
  }
  switch (*regionCode) {
    case 0:  // 香港
    case 3:  // 美国
      c.items = {item(0), item(1)};
      c.selected = 1;
      c.tip = translate("str_pip_tip_1");
      break;
    case 1:  // 日本
    case 2:  // 韩国
    case 4:  // 台湾
      c.items = {item(0), item(1), item(2)};
      c.selected = 1;
      c.tip = translate("str_pip_tip_1");
      break;
    default:
      c.items = {item(0)};
      c.selected = 0;
      c.tip = translate("str_pip_tip_0");
      break;
  }
  return c;
}

std::optional<std::string> RouteTipForItem(std::string_view itemText, const Translator& translate) {
  for (int n = 0; n <= 5; ++n) {
    if (translate("str_pip_" + std::to_string(n)) == itemText)
      return translate("str_pip_tip_" + std::to_string(n));
  }
  return std::nullopt;
}

int RouteModeForChoice(std::string_view choiceText, const Translator& translate) {
  if (choiceText == translate("str_pip_2")) return kRouteRegion;
  if (choiceText == translate("str_pip_1")) return kRouteBefore;
  return kRouteNone;
}

}  // namespace mv::tunnel
