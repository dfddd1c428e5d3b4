#pragma once
// What the updater program does with "config/update.ini": fetch every listed
// file, then put all of them in place at once, or none.
#include <string>

namespace mv::update {

// The updater's own log, in the program folder.
inline constexpr const char* kUpdaterLogName = "mvupdate.log";

// Brings the program folder (the current directory) to the state the update
// list names: every file of UPDATE and ADD is fetched from the descrambled
// downloadURL + "/" + name into a staging folder first; only when all have
// arrived are they moved into place (a replaced file keeps its mode) and the
// files of DELETE removed. Then "config/temp_version.ini" becomes
// "config/version.ini" and "config/update.ini" is deleted. On any failure
// the installed files stay exactly as they were; false is returned and the
// reason logged.
bool InstallUpdate();

// After a failed install: the pending lists ("config/update.ini",
// "config/temp_version.ini") go, and a note with the reason is left, so the
// next start tells the user once and does not hand over again.
void RecordFailedInstall(const std::string& reason);

// True (once) when the last install failed: the note is removed.
bool TakeFailedInstallNote();

}  // namespace mv::update
