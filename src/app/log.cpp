#include "app/log.h"

#include <cstdio>
#include <mutex>

#include "app/guarded.h"
#include "app/paths.h"
#include "platform/folders.h"
#include "platform/fs.h"

namespace mv::log {
namespace {

constexpr char kBom[] = "\xEF\xBB\xBF";

Guarded<std::string>& Path() {
  static Guarded<std::string> path;
  return path;
}

// Held from before the file is opened until after it is closed, so lines of
// different threads never interleave.
std::mutex& LogLock() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& Observer() {
  static std::function<void(std::string_view)> observer;
  return observer;
}

}  // namespace

void SetLineObserver(std::function<void(std::string_view line)> observer) {
  std::lock_guard lock(LogLock());
  Observer() = std::move(observer);
}

void InitLogPath() {
  // Beside the program; where its folder is not the user's to write (an
  // installed program), with the user's other files.
  const std::string folder = fs::DirectoryPart(fs::ExecutablePath());
  Path().Set(folder.empty() || fs::FolderWritableByMe(folder) ? folder + paths::kLogName : std::string(paths::kLogName));
}

void SetLogPath(std::string path) { Path().Set(std::move(path)); }

std::string LogPath() { return Path().Get(); }

void ResetLog() {
  std::lock_guard lock(LogLock());
  const std::string path = LogPath();
  if (path.empty()) return;
  if (std::FILE* f = fs::OpenLogFile(path, true)) {
    std::fwrite(kBom, 1, 3, f);
    std::fclose(f);
  }
}

void WriteLogLine(std::string_view text, bool truncate) {
  std::lock_guard lock(LogLock());
  if (text.empty()) return;
  std::string line(text);
  if (line.back() != '\n') line += '\n';
  if (Observer()) Observer()(std::string_view(line).substr(0, line.size() - 1));
  const std::string path = LogPath();
  if (path.empty()) return;
  std::FILE* f = fs::OpenLogFile(path, truncate);
  if (!f) return;
  if (truncate) std::fwrite(kBom, 1, 3, f);
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

}  // namespace mv::log
