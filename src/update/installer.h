#pragma once
// What the updater does with "config/update.ini": fetch every listed file,
// check it against its published SHA-256, then put all of them in place at
// once, or none. The moves are written ahead into a journal, so an install
// cut off at any point (power loss, SIGKILL) is rolled back or finished by
// the next start, and the folder always holds one whole version.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mv::update {

// The updater's own log, in the program folder.
inline constexpr const char* kUpdaterLogName = "mvupdate.log";
// Held by the updater from its start until it starts the program again.
inline constexpr const char* kUpdateLock = "config/update.lock";
// The install's journal, present only while files are being moved.
inline constexpr const char* kUpdateJournal = "config/update.journal";
// Work folders in "config", each made with a random suffix.
inline constexpr const char* kCheckFolderPrefix = "update-check.";
inline constexpr const char* kStagingPrefix = "update-staging.";
inline constexpr const char* kBackupPrefix = "update-backup.";

// Called after each step of an install (for tests that cut it off there).
using StepObserver = std::function<void(const std::string& step)>;

// Brings the program folder (the current directory) to the state the update
// list names: every file of UPDATE and ADD is fetched from the descrambled
// downloadURL + "/" + name into a staging folder first and checked against
// the SHA-256 that "config/temp_version.ini" publishes for it; only when all
// have arrived whole are they moved into place (a replaced file keeps its
// mode), the files of DELETE removed and "config/temp_version.ini" made
// "config/version.ini"; then "config/update.ini" is deleted. On any failure
// the installed files stay exactly as they were; false is returned and the
// reason logged. The caller holds the update lock.
bool InstallUpdate(const StepObserver& step = {});

// After a failed install: the pending lists ("config/update.ini",
// "config/temp_version.ini") go, and a note with the reason is left, so the
// next start tells the user once and does not hand over again.
void RecordFailedInstall(const std::string& reason);

// True (once) when the last install failed: the note is removed.
bool TakeFailedInstallNote();

// An update of this program folder is under way: the update lock is held,
// or an updater of this folder runs with its list still there (the moment
// between the hand-off and its taking the lock).
bool UpdateInProgress();

enum class Recovery { kNothing, kRolledBack, kFinished, kBusy, kFailed };
// For a start of the program: when no update runs, an install that was cut
// off is rolled back (before its last move) or finished (after it), and
// work folders left by killed checks or installs are removed.
Recovery RecoverInterruptedInstall();
// The same for a caller that holds the update lock already.
Recovery RecoverWhileLocked();

// The journal: what an install is about to move, written before the first
// move and rewritten (state "done") after the last.
struct Journal {
  bool done = false;
  std::string staging;  // folder names in "config"
  std::string backup;
  std::vector<std::pair<std::string, bool>> files;  // placed names; true when one was there before
  std::vector<std::string> removed;                  // names moved away
  std::vector<std::string> madeFolders;              // folders the install made, parents first
};
std::string JournalText(const Journal& journal);
// nullopt for anything that is not a journal this program wrote: unknown
// lines, names that leave the program folder, work folders not of ours.
std::optional<Journal> ParseJournal(std::string_view text);

}  // namespace mv::update
