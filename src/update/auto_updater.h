#pragma once
// The update check that runs while the log-in dialog is open: it fetches the
// newest version file, compares its file list with the installed one, writes
// the hand-off list for the updater, refreshes the updater itself when only
// that changed, and publishes the log-in addresses of both version files.
//
// A fetched version file is used only once it is proven (signed/serial, see
// signed_file.h): until then nothing of it is read and no file changes. A
// fetched updater is used only when its SHA-256 is the published one.
//
// Use from the dialog: make one CAutoUpdater, Start() it, poll Finished()
// (every 2 s) or Wait() for it from the log-in worker, then read
// UpdateState() and the published addresses. Destroying the object cancels
// a check that still runs (its request in flight is abandoned) and waits
// for the worker, which then ends at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "update/signed_file.h"
#include "update/version_file.h"

namespace mv::update {

// Outcomes of the check (UpdateState).
inline constexpr int kUpdateNotFinished = 0;
inline constexpr int kUpdateHandOff = 1;        // start the updater and end the program
inline constexpr int kUpdateNothingToDo = 2;    // the updater may have been refreshed
inline constexpr int kUpdateCheckFailed = 3;    // "msg_checkupdate_err"
inline constexpr int kUpdateNoVersionFile = 4;  // "msg_noversion"

// Process-wide outcome; the dialog sets it back to 0 when it is made and destroyed.
int UpdateState();
void SetUpdateState(int state);

// The log-in addresses the check publishes ("" until set): decoded, and as
// stored in the version files (scrambled).
std::string CurrentLoginAddresses();
std::string CurrentLoginAddressesStored();
std::string NewLoginAddresses();
std::string NewLoginAddressesStored();
void ClearPublishedLoginAddresses();

// The single parameter the updater is started with.
inline constexpr const char* kUpdaterArgument = "_KORVEN_ARG__LAUNC_5172";

// Where the check looks when the program has no version file yet.
struct BuiltInUpdateAddresses {
  std::string versionFile;  // host + "/version.ini"
  std::string versionHost;  // the version server's host alone
  std::string download;     // base address of downloads
  // From the built-in service addresses of the build.
  static BuiltInUpdateAddresses FromBuild();
};

class CAutoUpdater {
 public:
  explicit CAutoUpdater(BuiltInUpdateAddresses builtIn = BuiltInUpdateAddresses::FromBuild());
  // Whether the program's files may be replaced by this process (see
  // SetInstallAllowed).
  static bool ProgramFolderWritable();
  ~CAutoUpdater();
  CAutoUpdater(const CAutoUpdater&) = delete;
  CAutoUpdater& operator=(const CAutoUpdater&) = delete;

  // Starts the check on a worker thread; later calls do nothing.
  void Start();
  // After a failed install: an update the check finds is not handed over in
  // this run. The lists for the updater are removed and the outcome is
  // "nothing to update", so the user can log in; the next start tries again.
  void SuppressHandOff() { handOffAllowed_ = false; }
  // Whether this process may replace the program's files: by default when
  // both the program folder (the current directory) and the folder of the
  // running program are writable by this user (see fs::FolderWritableByMe).
  // Without it the check still runs, but a newer version is only announced
  // (NewerVersionAnnounced) and nothing is downloaded or handed over.
  void SetInstallAllowed(bool allowed) { installAllowed_ = allowed; }
  bool InstallAllowed() const { return installAllowed_; }
  // True once UpdateState holds the outcome.
  bool Finished() const;
  void Wait() const;
  bool WaitFor(std::chrono::milliseconds timeout) const;

  // The whole check on the calling thread (what the worker runs). Once
  // `cancel` is requested the check fails at once and fetches nothing more.
  void Run(std::stop_token cancel = {});

  // Steps of the check.
  bool CheckVersion();
  bool DownloadVersionFile(const std::string& addressList, const std::string& localPath);
  bool DownloadFile(const std::string& url, const std::string& localPath);
  bool ParseCurrentVersionFile();
  bool ParseNewVersionFile();
  bool BuildUpdateList();
  bool DownloadUpdater();

  const VersionEntries& CurrentEntries() const { return currentEntries_; }
  const VersionEntries& NewEntries() const { return newEntries_; }
  const std::string& VersionFileAddresses() const { return versionFileAddresses_; }
  const std::string& DownloadAddress() const { return downloadAddress_; }
  bool UpdateNeeded() const { return updateNeeded_; }
  bool UpdaterNeeded() const { return updaterNeeded_; }
  // After the check of a copy that may not install: true when the newest
  // version file lists files that differ from the installed ones; the
  // download address is then where the user gets the new version.
  bool NewerVersionAnnounced() const { return newerAnnounced_; }
  // The publication of the newest version file, once proven.
  const Publication& NewestPublication() const { return publication_; }

 private:
  void SignalFinished();
  // Fetches the version file at `url` and its signature into `work`, and
  // moves it to `localPath` only when proven.
  bool FetchProvenVersionFile(const std::string& url, const std::string& work, const std::string& localPath);
  // Every file the update list fetches has a published SHA-256.
  bool EveryListedFileHasAHash(const std::vector<std::string>& lines, const std::vector<std::string>& add);

  const BuiltInUpdateAddresses builtIn_;
  VersionEntries currentEntries_;
  VersionEntries newEntries_;
  std::string versionFileAddresses_;
  std::string downloadAddress_;
  bool updateNeeded_ = false;
  bool updaterNeeded_ = false;
  bool handOffAllowed_ = true;
  bool installAllowed_ = true;
  bool newerAnnounced_ = false;
  Publication publication_;
  // Files this run wrote, the only ones it removes when it fails.
  bool wroteTempVersion_ = false;
  bool wroteUpdateList_ = false;
  std::stop_token cancel_;

  mutable std::mutex mutex_;
  mutable std::condition_variable finishedCv_;
  bool finished_ = false;
  std::jthread worker_;
};

}  // namespace mv::update
