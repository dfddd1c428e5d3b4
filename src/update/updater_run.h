#pragma once
// The whole run of the updater program in its program folder (the current
// directory): take the update lock, finish or roll back an install a
// killed run left, wait for the program to end, install, release the lock
// and start the program again.
#include "update/installer.h"

namespace mv::update {

// The exit code of the updater. `step` sees every step of the install.
int RunUpdater(const StepObserver& step = {});

}  // namespace mv::update
