#include "update/installer.h"

#include <utility>
#include <vector>

#include "app/log.h"
#include "app/paths.h"
#include "app/scramble.h"
#include "net/http_client.h"
#include "platform/fs.h"
#include "platform/staged_file.h"
#include "platform/system_info.h"
#include "update/version_file.h"

namespace mv::update {
namespace {

std::string ParentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool EnsureParent(const std::string& path) {
  const std::string parent = ParentOf(path);
  return parent.empty() || fs::CreateDirectories(parent);
}

// Moves done while installing, undone in reverse order on failure.
class Transaction {
 public:
  explicit Transaction(std::string backupDir) : backupDir_(std::move(backupDir)) {}
  ~Transaction() {
    if (!committed_) RollBack();
    fs::RemoveTree(backupDir_);
  }

  // Moves an existing file out of the way into the backup folder.
  bool SetAside(const std::string& name) {
    if (!fs::PathExists(name)) return true;
    const std::string backup = backupDir_ + "/" + name;
    if (!EnsureParent(backup) || !fs::RenameFile(name, backup)) return false;
    steps_.push_back({name, backup});
    return true;
  }

  bool Place(const std::string& staged, const std::string& name) {
    if (!EnsureParent(name) || !fs::RenameFile(staged, name)) return false;
    steps_.push_back({name, ""});
    return true;
  }

  void Commit() { committed_ = true; }

 private:
  void RollBack() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      if (it->second.empty()) (void)fs::RemoveFile(it->first);
      else if (!fs::RenameFile(it->second, it->first)) log::WriteLogLine("cannot restore " + it->first);
    }
  }

  std::string backupDir_;
  std::vector<std::pair<std::string, std::string>> steps_;  // (name, backup or "" for a placed file)
  bool committed_ = false;
};

bool Fail(const std::string& why) {
  log::WriteLogLine(why);
  return false;
}

}  // namespace

bool InstallUpdate() {
  const auto text = fs::ReadFile(paths::kUpdateIni);
  if (!text) return Fail(std::string("cannot read ") + paths::kUpdateIni);
  const auto list = ParseUpdateList(*text);
  if (!list) return Fail(std::string("unusable update list ") + paths::kUpdateIni);
  const std::string base = DescrambleAddress(list->downloadUrlStored);
  if (base.empty()) return Fail("no download address");

  const std::string pid = std::to_string(sys::ProcessId());
  const std::string staging = std::string(paths::kConfigDir) + "/update-staging." + pid;
  const std::string backup = std::string(paths::kConfigDir) + "/update-backup." + pid;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::RemoveTree(dir); }
  } cleanup{staging};

  // Everything is fetched before anything installed is touched.
  for (const std::string& name : list->fetch) {
    const std::string staged = staging + "/" + name;
    if (!EnsureParent(staged)) return Fail("cannot stage " + name);
    net::HttpSessionHolder holder;
    const int result = net::HttpDownloadFile(holder, base + "/" + name, staged);
    if (result != 0) return Fail("下载文件失败 " + name + " " + std::to_string(result));
    int mode = fs::FileMode(name);
    if (mode < 0) mode = (name == paths::kClientProgram || name == paths::kUpdaterProgram) ? 0755 : 0644;
    if (!fs::SetFileMode(staged, mode)) return Fail("cannot set the mode of " + name);
    log::WriteLogLine("下载文件 " + name);
  }

  Transaction t(backup);
  for (const std::string& name : list->fetch)
    if (!t.SetAside(name) || !t.Place(staging + "/" + name, name)) return Fail("cannot replace " + name);
  for (const std::string& name : list->remove)
    if (!t.SetAside(name)) return Fail("cannot delete " + name);
  if (fs::PathExists(paths::kTempVersionIni) && !fs::RenameFile(paths::kTempVersionIni, paths::kVersionIni))
    return Fail(std::string("cannot replace ") + paths::kVersionIni);
  t.Commit();
  (void)fs::RemoveFile(paths::kUpdateIni);
  if (fs::PathExists(paths::kUpdateFailedNote)) (void)fs::RemoveFile(paths::kUpdateFailedNote);
  log::WriteLogLine("update installed");
  return true;
}

void RecordFailedInstall(const std::string& reason) {
  for (const char* pending : {paths::kUpdateIni, paths::kTempVersionIni})
    if (fs::PathExists(pending) && !fs::RemoveFile(pending)) log::WriteLogLine(std::string("cannot remove ") + pending);
  if (!fs::WriteFileAtomic(paths::kUpdateFailedNote, reason + "\n"))
    log::WriteLogLine(std::string("cannot write ") + paths::kUpdateFailedNote);
}

bool TakeFailedInstallNote() {
  if (!fs::PathExists(paths::kUpdateFailedNote)) return false;
  (void)fs::RemoveFile(paths::kUpdateFailedNote);
  return true;
}

}  // namespace mv::update
