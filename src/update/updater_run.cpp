#include "update/updater_run.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "app/log.h"
#include "app/paths.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/process_list.h"
#include "platform/spawn.h"
#include "platform/staged_file.h"

namespace mv::update {

int RunUpdater(const StepObserver& step) {
  const std::string folder = fs::CurrentDirectory();
  const std::string program = folder + "/" + paths::kClientProgram;
  log::SetLogPath(folder + "/" + kUpdaterLogName);
  log::ResetLog();

  // One update at a time: a second updater leaves everything to the first.
  fs::FileLock lock;
  if (const auto taken = lock.TryAcquire(kUpdateLock); taken != fs::FileLock::Result::kAcquired) {
    log::WriteLogLine(taken == fs::FileLock::Result::kBusy ? "another update is running"
                                                           : std::string("cannot take ") + kUpdateLock);
    return 1;
  }
  // A run that was killed part-way is undone (or finished) first.
  const Recovery recovered = RecoverWhileLocked();

  // The program's files are replaced only once no copy of it runs, however
  // long that takes. A copy started meanwhile finds the update under way
  // and ends, so the wait ends too.
  bool told = false;
  while (proc::FindProcessByPath(program) != 0) {
    if (!told) log::WriteLogLine(std::string("waiting for ") + paths::kClientProgram + " to end");
    told = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  bool installed = false;
  bool failed = true;
  if (recovered == Recovery::kFailed) {
    log::WriteLogLine("an earlier install could not be undone; nothing installed");
  } else if (!fs::PathExists(paths::kUpdateIni)) {
    // The list is gone: a killed run had placed everything already (and
    // its recovery cleared up), or there never was one.
    log::WriteLogLine("nothing to install");
    failed = false;
  } else {
    installed = InstallUpdate(step);
    failed = !installed;
  }
  if (failed) {
    log::WriteLogLine("update not installed; the program stays as it was");
    // The program starts as it was and says so once, instead of handing
    // the same update over again.
    RecordFailedInstall(std::string("see ") + kUpdaterLogName);
  }

  // The program that starts now must not find its own update running.
  lock.Release();
  if (const int error = proc::StartDetached(program, {}, folder)) {
    log::WriteLogLine("cannot start " + program + ": " + std::strerror(error));
    return 1;
  }
  return installed ? 0 : 1;
}

}  // namespace mv::update
