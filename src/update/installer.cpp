/*
 * Installs an update list all at once or not at all, and recovers an install that was cut off.
 * InstallUpdate reads the update list and the newest version file, downloads every listed file
 * into a staging folder and checks it against its published SHA-256. Before the first move it
 * writes a journal naming every file to be placed, set aside or removed; originals then go into a
 * backup folder and staged files take their place. RollBack and Finish act on the journal alone,
 * so RecoverWhileLocked can undo or complete the install of a killed process once ParseJournal
 * accepts its journal.
 */
#include "update/installer.h"

#include <algorithm>
#include <set>

#include "app/log.h"
#include "app/paths.h"
#include "app/scramble.h"
#include "net/http_client.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/process_list.h"
#include "platform/staged_file.h"
#include "update/signed_file.h"
#include "update/version_file.h"

namespace mv::update {
namespace {

// The text before the last '/': "a/b/c" gives "a/b", while "c" gives an empty result, meaning the
// file needs no folder.
std::string ParentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A name with no folder part succeeds without creating anything.
bool EnsureParent(const std::string& path) {
  const std::string parent = ParentOf(path);
  return parent.empty() || fs::CreateDirectories(parent);
}

// Logs the reason and yields false, so every failure path can simply `return Fail(...)`.
bool Fail(const std::string& why) {
  log::WriteLogLine(why);
  return false;
}

std::string InConfig(const std::string& name) { return std::string(paths::kConfigDir) + "/" + name; }

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A work folder name of ours: the prefix and a suffix of letters and digits.
bool IsWorkFolderName(std::string_view name, std::string_view prefix) {
  // The bare prefix with no suffix is refused. Because the suffix allows only letters and digits,
  // '/' and '.' are refused too, so a name taken from a journal cannot reach outside "config" or
  // form "..".
  if (!StartsWith(name, prefix) || name.size() == prefix.size()) return false;
  for (const char c : name.substr(prefix.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

void Step(const StepObserver& step, const std::string& name) {
  if (step) step(name);
}

// Written through WriteFileAtomic, so a reader meets one whole journal text; ParseJournal also
// refuses a text whose last line has no end.
[[nodiscard]] bool WriteJournal(const Journal& j) { return fs::WriteFileAtomic(kUpdateJournal, JournalText(j)); }

// Removes a work folder (it holds no links of ours; links inside are removed,
// never followed).
void RemoveWorkFolder(const std::string& name) {
  // A path that is not a real directory, such as a link or nothing, is left alone here.
  const std::string path = InConfig(name);
  if (fs::IsRealDirectory(path)) fs::RemoveTree(path);
}

// Puts every moved file back: the state before the install, whole.
bool RollBack(const Journal& j) {
  // Works from any point of the move loop, because it only acts on what is present. Removed files
  // come back first, then placed files in reverse order of placing, then the made folders deepest
  // first, so each folder is empty by the time it is removed.
  bool ok = true;
  const std::string backup = InConfig(j.backup);
  for (auto it = j.removed.rbegin(); it != j.removed.rend(); ++it) {
    const std::string saved = backup + "/" + *it;
    if (fs::PathExists(saved) && !fs::RenameFile(saved, *it)) ok = Fail("cannot restore " + *it);
  }
  // A file with a copy in the backup gets it back. One that had no original and was placed is
  // deleted. One the loop never reached is still where it was and is left alone.
  for (auto it = j.files.rbegin(); it != j.files.rend(); ++it) {
    const auto& [name, hadOriginal] = *it;
    const std::string saved = backup + "/" + name;
    if (fs::PathExists(saved)) {
      if (!fs::RenameFile(saved, name)) ok = Fail("cannot restore " + name);
    } else if (!hadOriginal && fs::PathExists(name)) {
      if (!fs::RemoveFile(name)) ok = Fail("cannot remove " + name);
    }
  }
  // A folder that still holds something stays; the failure is ignored on purpose.
  for (auto it = j.madeFolders.rbegin(); it != j.madeFolders.rend(); ++it) (void)fs::RemoveEmptyDirectory(*it);
  // The work folders and journal are kept, so the next recovery repeats this rollback from the
  // same journal.
  if (!ok) return false;  // the journal stays for the next try
  RemoveWorkFolder(j.staging);
  RemoveWorkFolder(j.backup);
  (void)fs::RemoveFile(kUpdateJournal);
  return true;
}

// After the last move: only clearing up is left.
void Finish(const Journal& j) {
  // Runs only after the journal says "done", so the backup holds just the replaced originals. The
  // journal is removed last, so if Finish itself is cut off, the next recovery finds "done" and
  // finishes again.
  RemoveWorkFolder(j.backup);
  RemoveWorkFolder(j.staging);
  for (const char* done : {paths::kUpdateIni, paths::kTempVersionIni, paths::kUpdateFailedNote})
    if (fs::PathExists(done)) (void)fs::RemoveFile(done);
  (void)fs::RemoveFile(kUpdateJournal);
}

// Work folders that no journal names: left by a check or install that was
// killed. Nobody else uses them while the lock is held.
void RemoveStaleWorkFolders(const std::optional<Journal>& live) {
  // Both callers in this file pass nullopt, after any journal has been handled. Otherwise the live
  // journal's two folders would be skipped.
  for (const std::string& name : fs::ListDirectory(paths::kConfigDir)) {
    if (live && (name == live->staging || name == live->backup)) continue;
    // A link of such a name goes too, itself, never what it points to.
    if (IsWorkFolderName(name, kCheckFolderPrefix) || IsWorkFolderName(name, kStagingPrefix) ||
        IsWorkFolderName(name, kBackupPrefix))
      fs::RemoveTree(InConfig(name));
  }
}

// The folders that must be made for `names` to be placed, parents first.
std::vector<std::string> FoldersToMake(const std::vector<std::pair<std::string, bool>>& files) {
  // Lists only folders that do not exist yet, so rollback removes only what the install made. For
  // "a/b/x" and "a/y" with neither folder present, the chain "a/b", "a" is reversed to "a", "a/b".
  // The "a" reached from "a/y" is already seen, so the result is ["a", "a/b"].
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& f : files) {
    std::vector<std::string> chain;
    for (std::string p = ParentOf(f.first); !p.empty(); p = ParentOf(p)) chain.push_back(p);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
      if (!fs::PathExists(*it) && seen.insert(*it).second) out.push_back(*it);
  }
  return out;
}

}  // namespace

// One key=value line each, every line ending in '\n', as ParseJournal requires; a placed file
// reads like "file=1 bin/x", with 1 when an original existed.
std::string JournalText(const Journal& j) {
  std::string out = std::string("state=") + (j.done ? "done" : "moving") + "\n";
  out += "staging=" + j.staging + "\nbackup=" + j.backup + "\n";
  for (const auto& [name, had] : j.files) out += std::string("file=") + (had ? "1 " : "0 ") + name + "\n";
  for (const auto& name : j.removed) out += "remove=" + name + "\n";
  for (const auto& name : j.madeFolders) out += "folder=" + name + "\n";
  return out;
}

// Any line that is unknown, repeated or has an unsafe value rejects the whole text. A second
// "state" line is refused because sawState is set. A second "staging" or "backup" line is refused
// because the field is already filled. The three header keys must all appear.
std::optional<Journal> ParseJournal(std::string_view text) {
  Journal j;
  bool sawState = false;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    if (eol == std::string_view::npos) return std::nullopt;  // a journal always ends its last line
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, eq);
    const std::string value(line.substr(eq + 1));
    if (key == "state" && !sawState && (value == "moving" || value == "done")) {
      j.done = value == "done";
      sawState = true;
    } else if (key == "staging" && j.staging.empty() && IsWorkFolderName(value, kStagingPrefix)) {
      j.staging = value;
    } else if (key == "backup" && j.backup.empty() && IsWorkFolderName(value, kBackupPrefix)) {
      j.backup = value;
    } else if (key == "file" && value.size() > 2 && (value[0] == '0' || value[0] == '1') && value[1] == ' ' &&
               IsSafeRelativePath(value.substr(2))) {
      j.files.emplace_back(value.substr(2), value[0] == '1');
    } else if (key == "remove" && IsSafeRelativePath(value)) {
      j.removed.push_back(value);
    } else if (key == "folder" && IsSafeRelativePath(value)) {
      j.madeFolders.push_back(value);
    } else {
      return std::nullopt;
    }
  }
  if (!sawState || j.staging.empty() || j.backup.empty()) return std::nullopt;
  return j;
}

bool InstallUpdate(const StepObserver& step) {
  const auto text = fs::ReadFile(paths::kUpdateIni);
  if (!text) return Fail(std::string("cannot read ") + paths::kUpdateIni);
  const auto list = ParseUpdateList(*text);
  if (!list) return Fail(std::string("unusable update list ") + paths::kUpdateIni);
  // Downloads need a base address; an empty descrambled one stops the install before anything is
  // made.
  const std::string base = DescrambleAddress(list->downloadUrlStored);
  if (base.empty()) return Fail("no download address");
  // The hashes come from the newest version file, proven by the check that
  // wrote it; it becomes the current one with the files it describes.
  const auto newest = fs::ReadFile(paths::kTempVersionIni);
  if (!newest) return Fail(std::string("cannot read ") + paths::kTempVersionIni);
  std::string why;
  const auto publication = ParsePublication(*newest, &why);
  if (!publication) return Fail(std::string("unusable ") + paths::kTempVersionIni + ": " + why);
  // The list may not name the version file or anything under "config/update…", so it cannot
  // overwrite the lock, the journal, the lists or the work folders.
  for (const std::string& name : list->fetch)
    if (name == paths::kVersionIni || StartsWith(name, std::string(paths::kConfigDir) + "/update"))
      return Fail("the update list names " + name);

  const std::string stagingPath = fs::MakeTempDirectory(paths::kConfigDir, kStagingPrefix);
  if (stagingPath.empty()) return Fail("cannot make a staging folder");
  Journal j;
  // The journal keeps only the folder's name inside "config", the form ParseJournal checks with
  // IsWorkFolderName.
  j.staging = stagingPath.substr(stagingPath.rfind('/') + 1);
  // Until the journal names it, the staging folder is this function's own.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      if (!dir.empty()) fs::RemoveTree(dir);
    }
  } cleanup{stagingPath};

  // Everything is fetched and checked before anything installed is touched.
  for (const std::string& name : list->fetch) {
    const std::string staged = stagingPath + "/" + name;
    if (!EnsureParent(staged)) return Fail("cannot stage " + name);
    net::HttpSessionHolder holder;
    const int result = net::HttpDownloadFile(holder, base + "/" + name, staged);
    if (result != 0) return Fail("下载文件失败 " + name + " " + std::to_string(result));
    const auto bytes = fs::ReadFile(staged);
    // A name with no published hash never matches, so an unlisted file also stops the install
    // before any move.
    if (!bytes || !MatchesPublishedHash(*publication, name, *bytes))
      return Fail("SHA256 mismatch " + name + ": nothing installed");
    // A replaced file keeps its current mode. A new file gets 0755 if it is one of the two
    // programs and 0644 otherwise.
    int mode = fs::FileMode(name);
    if (mode < 0) mode = (name == paths::kClientProgram || name == paths::kUpdaterProgram) ? 0755 : 0644;
    if (!fs::SetFileMode(staged, mode)) return Fail("cannot set the mode of " + name);
    log::WriteLogLine("下载文件 " + name);
  }
  // The newest version file is staged like the others, so it is placed and rolled back together
  // with the files it describes.
  const std::string stagedVersion = stagingPath + "/" + paths::kVersionIni;
  if (!EnsureParent(stagedVersion) || !fs::WriteFileAtomic(stagedVersion, *newest))
    return Fail(std::string("cannot stage ") + paths::kVersionIni);
  Step(step, "staged");

  const std::string backupPath = fs::MakeTempDirectory(paths::kConfigDir, kBackupPrefix);
  if (backupPath.empty()) return Fail("cannot make a backup folder");
  j.backup = backupPath.substr(backupPath.rfind('/') + 1);
  // Whether an original exists is recorded before any move. The version file is added last, so it
  // is placed after every file it describes.
  for (const std::string& name : list->fetch) j.files.emplace_back(name, fs::PathExists(name));
  j.files.emplace_back(paths::kVersionIni, fs::PathExists(paths::kVersionIni));
  // Names that are also placed are skipped, and missing ones are not recorded, so the removal list
  // holds only files that exist and will be moved to the backup.
  for (const std::string& name : list->remove)
    if (fs::PathExists(name) && std::none_of(j.files.begin(), j.files.end(), [&](auto& f) { return f.first == name; }))
      j.removed.push_back(name);
  j.madeFolders = FoldersToMake(j.files);
  // The new backup folder is still empty and is removed here; Cleanup removes the staging folder.
  if (!WriteJournal(j)) {
    fs::RemoveTree(backupPath);
    return Fail(std::string("cannot write ") + kUpdateJournal);
  }
  cleanup.dir.clear();  // the journal owns the work folders now
  Step(step, "journal");

  // If the rollback fails, the journal stays and the next start's recovery tries again; the
  // install reports failure either way.
  auto abort = [&j](const std::string& why) {
    log::WriteLogLine(why);
    if (RollBack(j)) log::WriteLogLine("install rolled back");
    return false;
  };
  for (const std::string& folder : j.madeFolders)
    if (!fs::CreateDirectory(folder) && !fs::IsRealDirectory(folder)) return abort("cannot make " + folder);
  for (const auto& [name, hadOriginal] : j.files) {
    // The original is renamed into the backup rather than copied, so rollback gets it back with
    // its contents and mode.
    if (hadOriginal) {
      const std::string saved = backupPath + "/" + name;
      if (!EnsureParent(saved) || !fs::RenameFile(name, saved)) return abort("cannot replace " + name);
      Step(step, "set aside " + name);
    }
    if (!fs::RenameFile(stagingPath + "/" + name, name)) return abort("cannot replace " + name);
    Step(step, "placed " + name);
  }
  for (const std::string& name : j.removed) {
    const std::string saved = backupPath + "/" + name;
    if (!EnsureParent(saved) || !fs::RenameFile(name, saved)) return abort("cannot delete " + name);
    Step(step, "removed " + name);
  }
  // From this write on, a cut-off install is finished by recovery instead of rolled back.
  j.done = true;
  if (!WriteJournal(j)) return abort(std::string("cannot write ") + kUpdateJournal);
  Step(step, "done");
  Finish(j);
  Step(step, "cleared");
  log::WriteLogLine("update installed");
  return true;
}

// With the lists gone, the next start has nothing to hand over; TakeFailedInstallNote reports the
// note once.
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

// The second test covers the gap after the hand-off: the list still exists, and an updater started
// from this folder is running but has not yet taken the lock.
bool UpdateInProgress() {
  if (fs::LockIsHeld(kUpdateLock)) return true;
  return fs::PathExists(paths::kUpdateIni) &&
         proc::FindProcessByPath(fs::CurrentDirectory() + "/" + paths::kUpdaterProgram) != 0;
}

// UpdateInProgress is asked first; the lock is then held by `lock` while RecoverWhileLocked runs.
Recovery RecoverInterruptedInstall() {
  if (!fs::DirectoryExists(paths::kConfigDir)) return Recovery::kNothing;
  if (UpdateInProgress()) return Recovery::kBusy;
  fs::FileLock lock;
  switch (lock.TryAcquire(kUpdateLock)) {
    case fs::FileLock::Result::kAcquired: break;
    case fs::FileLock::Result::kBusy: return Recovery::kBusy;
    case fs::FileLock::Result::kError: return Recovery::kFailed;
  }
  return RecoverWhileLocked();
}

// With no journal, only stale work folders are swept.
Recovery RecoverWhileLocked() {
  if (!fs::PathExists(kUpdateJournal)) {
    RemoveStaleWorkFolders(std::nullopt);
    return Recovery::kNothing;
  }
  const auto text = fs::ReadFile(kUpdateJournal);
  const auto journal = text ? ParseJournal(*text) : std::nullopt;
  // The work folders also stay, since nothing names them reliably.
  if (!journal) {
    // Not a journal of ours: nothing is moved on its word.
    log::WriteLogLine(std::string("unreadable ") + kUpdateJournal + "; no update until it is removed");
    return Recovery::kFailed;
  }
  Recovery outcome = Recovery::kFinished;
  if (journal->done) {
    Finish(*journal);
    log::WriteLogLine("interrupted update finished");
  } else if (RollBack(*journal)) {
    log::WriteLogLine("interrupted update rolled back");
    outcome = Recovery::kRolledBack;
  } else {
    return Recovery::kFailed;
  }
  RemoveStaleWorkFolders(std::nullopt);
  return outcome;
}

}  // namespace mv::update
