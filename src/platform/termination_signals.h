#pragma once
// The signals that end a desktop program (the session logs out, the system
// stops): SIGTERM, SIGINT and SIGHUP, caught and made readable on a
// descriptor, so that the program's own loop can end in good order.
#include <memory>

namespace mv::platform {

class TerminationSignals {
 public:
  // Catches them from now on; null where the system has no such signals.
  static std::unique_ptr<TerminationSignals> Catch();
  // Puts the default reactions back.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Readable once a signal came.
  int Fd() const { return read_; }
  // The signal that came (0 when none is waiting).
  int Take();

 private:
  TerminationSignals(int read, int write) : read_(read), write_(write) {}
  int read_;
  int write_;
};

}  // namespace mv::platform
