// The desktop's opener is "xdg-open", found on the PATH; its exit code is
// its answer, so it is handed back to be watched.
#include "platform/desktop_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace mv::platform {
namespace {

constexpr int kNotFound = 2;
constexpr int kAccessDenied = 5;

// The first executable file of that name in a folder of the PATH; "" when
// there is none.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/" + name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

}  // namespace

DesktopOpen OpenWithDesktop(const std::string& url, int) {
  DesktopOpen out;
  const std::string opener = FindOnPath("xdg-open");
  int error = ENOENT;
  if (!opener.empty()) {
    LaunchOptions launch;
    launch.program = opener;
    launch.argv = {opener, url};
    launch.stderrFd = 2;
    out.opener = MakeSystemLauncher()->Start(launch, error);
  }
  if (!out.opener) {
    out.result = error == EACCES || error == EPERM ? kAccessDenied : kNotFound;
    out.tryHandler = true;
  }
  return out;
}

}  // namespace mv::platform
