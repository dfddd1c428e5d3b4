#pragma once
// Pure: turns what pppd, pptp and xl2tpd print, and how they end, into the
// remote-access states and error numbers a dial reports.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::platform::ppp {

struct Notice {
  int state = 0;
  int error = 0;
  bool operator==(const Notice&) const = default;
};

// The error for a pppd exit status (its documented codes 0 to 21); a
// negative status is a signal number.
int ExitStatusError(int status);

// Follows one dial. States are reported once each and only forwards
// (0, 1, 2, 3, 5, 8192); the first error a line names is kept for the end.
class DialProgress {
 public:
  // Moves to `state` if it is further than the last one reported.
  std::optional<Notice> Advance(int state);

  // One line of output; the progress it shows.
  std::vector<Notice> Feed(std::string_view line);

  // The program ended. Nullopt when the link had come up (the end is then a
  // drop, not a failed dial); else the error to report. `userHangUp` wins
  // over everything: the dial was hung up on purpose. `pppdStatus` says
  // whether `status` is pppd's own exit status (PPTP) or xl2tpd's.
  std::optional<Notice> Finish(int status, bool pppdStatus, bool userHangUp) const;

  // A line said the link is over although the program goes on (xl2tpd
  // stays after its call ends): the dialer then stops it.
  bool LinkOver() const { return linkOver_; }
  bool Connected() const { return state_ == 8192; }
  int State() const { return state_; }
  int PendingError() const { return error_; }
  const std::string& Interface() const { return interface_; }
  const std::string& LocalAddress() const { return local_; }

 private:
  void Fail(int error);

  int state_ = -1;
  int error_ = 0;
  bool linkOver_ = false;
  bool remoteSeen_ = false;
  std::string interface_;
  std::string local_;
};

}  // namespace mv::platform::ppp
