// mvupdate: installs the update the program has prepared, then starts the
// program again. Started by marevo in the program folder with its single
// parameter; it waits for marevo to end first.
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app/log.h"
#include "app/paths.h"
#include "platform/process_list.h"
#include "platform/spawn.h"
#include "platform/staged_file.h"
#include "update/auto_updater.h"
#include "update/installer.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  if (argc != 2 || std::strcmp(argv[1], mv::update::kUpdaterArgument) != 0) {
    std::fprintf(stderr,
                 "mvupdate installs an update prepared by %s and is started by it, in the program folder,\n"
                 "with the one parameter %s. It is not meant to be run by hand.\n",
                 mv::paths::kClientProgram, mv::update::kUpdaterArgument);
    return 2;
  }
  const std::string folder = mv::fs::CurrentDirectory();
  const std::string program = folder + "/" + mv::paths::kClientProgram;
  mv::log::SetLogPath(folder + "/" + mv::update::kUpdaterLogName);
  mv::log::ResetLog();

  // The program's files are replaced only once no copy of it runs, however
  // long that takes. A copy started meanwhile refuses its main window while
  // this updater runs ("msg_update_working") and ends, so the wait ends too.
  bool told = false;
  while (mv::proc::FindProcessByPath(program) != 0) {
    if (!told) mv::log::WriteLogLine(std::string("waiting for ") + mv::paths::kClientProgram + " to end");
    told = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  const bool installed = mv::update::InstallUpdate();
  if (!installed) {
    mv::log::WriteLogLine("update not installed; the program stays as it was");
    // The program starts as it was and says so once, instead of handing
    // the same update over again.
    mv::update::RecordFailedInstall(std::string("see ") + mv::update::kUpdaterLogName);
  }

  if (const int error = mv::proc::StartDetached(program, {}, folder)) {
    mv::log::WriteLogLine("cannot start " + program + ": " + std::strerror(error));
    return 1;
  }
  return installed ? 0 : 1;
}
