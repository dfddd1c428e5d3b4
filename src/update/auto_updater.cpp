/*
 * Runs the update check on a worker thread: it fetches signed version files, compares the current
 * and newest file lists, writes the update list and leaves it for the updater or removes it. Run
 * drives the steps in order (CheckVersion, the updater download, the hand-off decision) and ends
 * every path with SignalFinished, which Wait and WaitFor block on. The outcome is published as a
 * process-wide atomic state, and the login addresses from the version files through guarded
 * globals readable from other threads. A downloaded file enters the configuration only after its
 * signature is proven inside a temporary work folder.
 */
#include "update/auto_updater.h"

#include "update/installer.h"

#include "app/guarded.h"
#include "app/log.h"
#include "app/paths.h"
#include "app/scramble.h"
#include "app/settings.h"
#include "net/http_client.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/ini_document.h"
#include "platform/ini_store.h"
#include "platform/staged_file.h"
#include "platform/utf.h"

namespace mv::update {
namespace {

constexpr const char* kMissing = "未找到";

// Atomic because the worker writes the state while other threads read it through UpdateState.
std::atomic<int>& State() {
  static std::atomic<int> v{0};
  return v;
}

// The login addresses of the current and the newest version file, each as stored and descrambled.
struct Published {
  Guarded<std::string> current, currentStored, fresh, freshStored;
};
Published& Addresses() {
  static Published p;
  return p;
}

// A key of a version file as the check reads it: nullopt when missing,
// empty or holding the "not found" default.
std::optional<std::string> ReadKey(const std::string& file, std::string_view section, std::string_view key,
                                   std::string_view missing = kMissing) {
  // The value is cut to kSectionChars - 1 UTF-16 units first; a value that contains the missing
  // text anywhere counts as missing too.
  std::string v = utf::TruncateUtf16(ini::ReadString(file, section, key, missing), kSectionChars - 1);
  if (v.empty() || v.find(missing) != std::string::npos) return std::nullopt;
  return v;
}

std::vector<std::string> ReadWholeSection(const std::string& file, std::string_view section) {
  return FitSection(ini::ReadSection(file, section));
}

// The text before the first ".", "" when there is none.
std::string UpToFirstDot(const std::string& s) {
  // Example: "a.b.c" gives "a" and "abc" gives "", so the logs show only the start of an address.
  const auto dot = s.find('.');
  return dot == std::string::npos ? std::string() : s.substr(0, dot);
}

void RemoveIfExists(const std::string& path) {
  if (fs::PathExists(path)) (void)fs::RemoveFile(path);
}

// A private folder for downloads that are not proven yet; removed with
// everything in it when the step ends.
class WorkFolder {
 public:
  // An empty path means the folder could not be made; Made reports it and the destructor then
  // removes nothing.
  WorkFolder() : path_(fs::MakeTempDirectory(paths::kConfigDir, kCheckFolderPrefix)) {}
  ~WorkFolder() {
    if (!path_.empty()) fs::RemoveTree(path_);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  bool Made() const { return !path_.empty(); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The name of an "UPDATE" or "ADD" line.
std::string NameOf(const std::string& line) { return line.substr(0, line.find('=')); }

}  // namespace

int UpdateState() { return State().load(); }
void SetUpdateState(int state) { State().store(state); }
std::string CurrentLoginAddresses() { return Addresses().current.Get(); }
std::string CurrentLoginAddressesStored() { return Addresses().currentStored.Get(); }
std::string NewLoginAddresses() { return Addresses().fresh.Get(); }
std::string NewLoginAddressesStored() { return Addresses().freshStored.Get(); }
void ClearPublishedLoginAddresses() {
  Addresses().current.Set({});
  Addresses().currentStored.Set({});
  Addresses().fresh.Set({});
  Addresses().freshStored.Set({});
}

// Example: a version address "host/dir/version.ini" gives the host "host"; an address without "/"
// is taken whole.
BuiltInUpdateAddresses BuiltInUpdateAddresses::FromBuild() {
  const auto& b = addr::BuiltInAddresses();
  BuiltInUpdateAddresses out;
  out.versionFile = b.version;
  // The version server's host name alone: the version address without its path.
  out.versionHost = out.versionFile.substr(0, out.versionFile.find('/'));
  out.download = b.download;
  return out;
}

// installAllowed_ is decided once, here, from whether the current folder and the program's folder
// are writable.
CAutoUpdater::CAutoUpdater(BuiltInUpdateAddresses builtIn)
    : builtIn_(std::move(builtIn)),
      versionFileAddresses_(builtIn_.versionFile),
      downloadAddress_(builtIn_.download),
      installAllowed_(ProgramFolderWritable()) {}

bool CAutoUpdater::ProgramFolderWritable() {
  const std::string programDir = fs::DirectoryPart(fs::ExecutablePath());
  // An executable path without a folder part counts as writable whenever the current folder is.
  return fs::FolderWritableByMe(fs::CurrentDirectory()) && (programDir.empty() || fs::FolderWritableByMe(programDir));
}

CAutoUpdater::~CAutoUpdater() {
  // Nobody waits for the outcome any more: the worker stops where it is.
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

// Starts at most one worker: a call while it runs, or after it finished, does nothing.
void CAutoUpdater::Start() {
  std::lock_guard lock(mutex_);
  if (worker_.joinable() || finished_) return;
  worker_ = std::jthread([this](std::stop_token cancel) { Run(std::move(cancel)); });
}

bool CAutoUpdater::Finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void CAutoUpdater::Wait() const {
  std::unique_lock lock(mutex_);
  finishedCv_.wait(lock, [this] { return finished_; });
}

// True when the check finished within `timeout`.
bool CAutoUpdater::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return finishedCv_.wait_for(lock, timeout, [this] { return finished_; });
}

// finished_ is set under the lock and waiters are notified after its release, so a woken waiter
// sees true.
void CAutoUpdater::SignalFinished() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  finishedCv_.notify_all();
}

void CAutoUpdater::Run(std::stop_token cancel) {
  // Kept in a member so that every download step below can stop early.
  cancel_ = std::move(cancel);
  if (!CheckVersion()) {
    // A missing version file keeps its own state; any other failure reports the check as failed.
    if (UpdateState() != kUpdateNoVersionFile) SetUpdateState(kUpdateCheckFailed);
    // Only what this check wrote goes: lists of an update that another
    // start handed over stay for its updater.
    if (wroteUpdateList_) RemoveIfExists(paths::kUpdateIni);
    if (wroteTempVersion_) RemoveIfExists(paths::kTempVersionIni);
    SignalFinished();
    return;
  }
  if (!installAllowed_) {
    // A copy this user may not rewrite: the new version is announced, and
    // nothing is downloaded or handed over.
    newerAnnounced_ = updateNeeded_;
    if (newerAnnounced_) log::WriteLogLine("new version published; this copy cannot update itself");
    RemoveIfExists(paths::kTempVersionIni);
    RemoveIfExists(paths::kUpdateIni);
    SetUpdateState(kUpdateNothingToDo);
    SignalFinished();
    return;
  }
  enum class Updater { NotNeeded, Downloaded, Failed } updater = Updater::NotNeeded;
  // The updater is fetched before the hand-off decision; its failure alone does not stop a
  // hand-off.
  if (updaterNeeded_) updater = DownloadUpdater() ? Updater::Downloaded : Updater::Failed;
  if (updateNeeded_ && handOffAllowed_) {
    // update.ini and temp_version.ini stay for the updater.
    SetUpdateState(kUpdateHandOff);
    SignalFinished();
    return;
  }
  if (updateNeeded_) {
    // The last install failed: handing over again would only loop.
    log::WriteLogLine("上次更新失败, 本次不再更新");
    RemoveIfExists(paths::kTempVersionIni);
    RemoveIfExists(paths::kUpdateIni);
    SetUpdateState(kUpdateNothingToDo);
    SignalFinished();
    return;
  }
  if (updater != Updater::Downloaded) {
    // The current version file stays, so a failed updater download is
    // tried again at the next start.
    RemoveIfExists(paths::kTempVersionIni);
  } else if (fs::PathExists(paths::kTempVersionIni)) {
    // One rename replaces the current file, so it is never missing.
    if (!fs::RenameFile(paths::kTempVersionIni, paths::kVersionIni)) log::WriteLogLine("Rename file error");
  }
  RemoveIfExists(paths::kUpdateIni);
  SetUpdateState(kUpdateNothingToDo);
  SignalFinished();
}

// Without a local version file one is fetched first from the built-in address, then from its host
// alone. The chain stops at the first failing step: parse the current file, fetch the newest into
// the temporary file, parse it, write the update list.
bool CAutoUpdater::CheckVersion() {
  if (!fs::PathExists(paths::kVersionIni)) {
    if (!DownloadVersionFile(builtIn_.versionFile, paths::kVersionIni) &&
        !DownloadVersionFile(builtIn_.versionHost, paths::kVersionIni)) {
      SetUpdateState(kUpdateNoVersionFile);
      return false;
    }
  }
  return ParseCurrentVersionFile() && DownloadVersionFile(versionFileAddresses_, paths::kTempVersionIni) &&
         ParseNewVersionFile() && BuildUpdateList();
}

// Tries each ";"-separated address in turn until one gives a proven file; empty items, as in
// "a;;b", are skipped. Example: "a;b" tries a, then b, and pos set to size + 1 ends the loop. An
// empty list or a stop request gives false.
bool CAutoUpdater::DownloadVersionFile(const std::string& addressList, const std::string& localPath) {
  std::size_t pos = 0;
  while (pos <= addressList.size() && !addressList.empty()) {
    const auto cut = addressList.find(';', pos);
    const std::string item = addressList.substr(pos, cut == std::string::npos ? std::string::npos : cut - pos);
    pos = cut == std::string::npos ? addressList.size() + 1 : cut + 1;
    if (item.empty()) continue;
    if (cancel_.stop_requested()) return false;
    log::WriteLogLine("下载version " + UpToFirstDot(addressList));
    // A fresh work folder for each address, so a refused download leaves nothing behind.
    WorkFolder work;
    if (!work.Made()) {
      log::WriteLogLine(std::string("cannot make a folder in ") + paths::kConfigDir);
      return false;
    }
    if (FetchProvenVersionFile(item, work.File("version.ini"), localPath)) return true;
  }
  return false;
}

// The file and its signature land in the work folder, are read back and checked with the pinned
// key and the last accepted serial; only then is the file renamed into place, and the serial
// remembered after that rename succeeded.
bool CAutoUpdater::FetchProvenVersionFile(const std::string& url, const std::string& work,
                                          const std::string& localPath) {
  if (!DownloadFile(url, work)) return false;
  const std::string sigPath = work + ".sig";
  // A file without its signature is as good as none.
  if (!DownloadFile(SignatureAddress(url), sigPath)) {
    log::WriteLogLine("version file refused: no signature");
    return false;
  }
  const auto bytes = fs::ReadFile(work);
  const auto signature = fs::ReadFile(sigPath);
  if (!bytes || !signature) return false;
  Proof proof = ProveVersionFile(*bytes, *signature, PinnedUpdateKey(), LastAcceptedSerial());
  if (!proof.proven) {
    log::WriteLogLine("version file refused: " + proof.reason);
    return false;
  }
  if (!fs::RenameFile(work, localPath)) {
    log::WriteLogLine("cannot store " + localPath);
    return false;
  }
  // Marks the temporary file as this check's own, so Run removes it on failure.
  if (localPath == paths::kTempVersionIni) wroteTempVersion_ = true;
  RememberAcceptedSerial(proof.publication.serial);
  // The proven publication's SHA-256 table is what the list and the updater are checked against
  // later.
  publication_ = std::move(proof.publication);
  return true;
}

bool CAutoUpdater::DownloadFile(const std::string& url, const std::string& localPath) {
  if (cancel_.stop_requested()) return false;
  net::HttpSessionHolder holder(cancel_);
  // Zero from HttpDownloadFile means success.
  return net::HttpDownloadFile(holder, url, localPath) == 0;
}

bool CAutoUpdater::ParseCurrentVersionFile() {
  // Any exception while reading or descrambling counts as a failed parse. mainUpdate gives the
  // addresses the newest file is fetched from; an empty UPDATE section leaves currentEntries_ as
  // it was.
  try {
    const auto main = ReadKey(paths::kVersionIni, "URL", "mainUpdate");
    if (!main) return false;
    versionFileAddresses_ = DescrambleAddress(*main);
    const auto login = ReadKey(paths::kVersionIni, "URL", "loginURL");
    if (!login) return false;
    Addresses().currentStored.Set(*login);
    Addresses().current.Set(DescrambleAddress(*login));
    const auto lines = ReadWholeSection(paths::kVersionIni, "UPDATE");
    if (!lines.empty()) ParseUpdateSection(lines, currentEntries_);
    return true;
  } catch (...) {
    return false;
  }
}

bool CAutoUpdater::ParseNewVersionFile() {
  try {
    // The newest file is proven by now. The current copy's addresses
    // follow it first of all, even when the check fails later.
    const auto urlSection = ReadWholeSection(paths::kTempVersionIni, "URL");
    if (!urlSection.empty()) {
      // The current file gets the newest URL section in place of its own, before downloadURL is
      // checked; lines without "=" or with an empty key are skipped and other sections kept.
      ini::Document doc = ini::Document::Parse(fs::ReadFile(paths::kVersionIni).value_or(std::string()));
      doc.RemoveSection("URL");
      for (const std::string& line : urlSection) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        (void)doc.Set("URL", line.substr(0, eq), line.substr(eq + 1));
      }
      if (!fs::WriteFileAtomic(paths::kVersionIni, doc.Serialize())) log::WriteLogLine("Rename file error");
    }
    const auto download = ReadKey(paths::kTempVersionIni, "URL", "downloadURL");
    if (!download) return false;
    downloadAddress_ = DescrambleAddress(*download);
    const auto login = ReadKey(paths::kTempVersionIni, "URL", "loginURL");
    if (!login) return false;
    Addresses().freshStored.Set(*login);
    Addresses().fresh.Set(DescrambleAddress(*login));
    const auto lines = ReadWholeSection(paths::kTempVersionIni, "UPDATE");
    if (!lines.empty()) ParseUpdateSection(lines, newEntries_);
    return true;
  } catch (...) {
    return false;
  }
}

bool CAutoUpdater::BuildUpdateList() {
  // Read with "not found" as the default here. On failure an empty list is still written, so Run
  // knows there is a list of its own to remove.
  const auto download = ReadKey(paths::kTempVersionIni, "URL", "downloadURL", "not found");
  if (!download) {
    // The list is created empty before anything else.
    wroteUpdateList_ = fs::WriteFileAtomic(paths::kUpdateIni, "");
    return false;
  }
  const Comparison c = CompareVersions(currentEntries_, newEntries_,
                                       [](const std::string& name) { return fs::PathExists(name); });
  int changes = c.changes;
  const auto add = ReadWholeSection(paths::kTempVersionIni, "ADD");
  const auto del = ReadWholeSection(paths::kTempVersionIni, "DELETE");
  // A non-empty ADD or DELETE section counts as one more change each, so a version with only
  // additions or deletions still needs an update.
  if (!add.empty()) ++changes;
  if (!del.empty()) ++changes;
  // Only a copy that may install demands a hash for every listed file.
  if (installAllowed_ && !EveryListedFileHasAHash(c.lines, add)) return false;
  // Written whole under a temporary name: the updater never sees half a list.
  if (!fs::WriteFileAtomic(paths::kUpdateIni, UpdateListText(*download, c.lines, add, del))) return false;
  wroteUpdateList_ = true;
  // These flags are only ever set, never cleared, and only after the list was written.
  if (c.updaterNeeded) updaterNeeded_ = true;
  if (changes > 0) updateNeeded_ = true;
  if (!c.difference.empty()) log::WriteLogLine(c.difference);
  return true;
}

// Checks the name before "=" of every line in both lists against the publication's SHA-256 table;
// the first name without a hash is logged and gives false.
bool CAutoUpdater::EveryListedFileHasAHash(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& add) {
  for (const auto* list : {&lines, &add}) {
    for (const std::string& line : *list) {
      const std::string name = NameOf(line);
      if (!publication_.sha256.count(name)) {
        log::WriteLogLine("no SHA256 for " + name);
        return false;
      }
    }
  }
  return true;
}

bool CAutoUpdater::DownloadUpdater() {
  if (downloadAddress_.empty()) return false;
  log::WriteLogLine("下载文件 " + UpToFirstDot(downloadAddress_));
  // Changed in the member, so the retry below uses the same full address.
  downloadAddress_ = downloadAddress_ + "/" + paths::kUpdaterProgram;
  // Fetched beside the config files, checked, and only then made startable
  // and moved over the old updater.
  auto fetch = [this] {
    WorkFolder work;
    if (!work.Made()) return false;
    const std::string staged = work.File(paths::kUpdaterProgram);
    if (!DownloadFile(downloadAddress_, staged)) return false;
    const auto bytes = fs::ReadFile(staged);
    if (!bytes || !MatchesPublishedHash(publication_, paths::kUpdaterProgram, *bytes)) {
      log::WriteLogLine(std::string("SHA256 mismatch ") + paths::kUpdaterProgram);
      return false;
    }
    // The new updater takes the old one's mode, or 0755 when that cannot be read.
    const int mode = fs::FileMode(paths::kUpdaterProgram);
    if (!fs::SetFileMode(staged, mode >= 0 ? mode : 0755) || !fs::MakeExecutable(staged)) return false;
    return fs::RenameFile(staged, paths::kUpdaterProgram);
  };
  // One retry: the second fetch runs only when the first fails, each in its own work folder.
  return fetch() || fetch();
}

}  // namespace mv::update
