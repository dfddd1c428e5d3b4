// Windows ends a program with window messages (the session's end reaches
// the windows), not with these signals.
#include "platform/termination_signals.h"

namespace mv::platform {

std::unique_ptr<TerminationSignals> TerminationSignals::Catch() { return nullptr; }
TerminationSignals::~TerminationSignals() = default;
int TerminationSignals::Take() { return 0; }

}  // namespace mv::platform
