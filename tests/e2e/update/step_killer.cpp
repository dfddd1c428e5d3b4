// The updater's run, killed (SIGKILL, as a power loss would cut it off) right
// after step N of its install: mvupdate_step_killer N <file to note steps in>.
// Run to its end when it has fewer steps.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "update/updater_run.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int killAt = std::atoi(argv[1]);
  const std::string notes = argv[2];
  int n = 0;
  return mv::update::RunUpdater([&](const std::string& step) {
    std::ofstream(notes, std::ios::app) << step << "\n" << std::flush;
    if (++n == killAt) ::raise(SIGKILL);
  });
}
