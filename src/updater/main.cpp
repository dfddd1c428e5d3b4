// mvupdate: installs the update the program has prepared, then starts the
// program again. Started by marevo in the program folder with its single
// parameter; it waits for marevo to end first.
#include <clocale>
#include <cstdio>
#include <cstring>

#include "app/paths.h"
#include "update/auto_updater.h"
#include "update/updater_run.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  if (argc != 2 || std::strcmp(argv[1], mv::update::kUpdaterArgument) != 0) {
    std::fprintf(stderr,
                 "mvupdate installs an update prepared by %s and is started by it, in the program folder,\n"
                 "with the one parameter %s. It is not meant to be run by hand.\n",
                 mv::paths::kClientProgram, mv::update::kUpdaterArgument);
    return 2;
  }
  return mv::update::RunUpdater();
}
