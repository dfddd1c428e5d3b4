#pragma once
// Splits what a peer sends into lines, within a length limit.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mv::platform {

class LineReader {
 public:
  explicit LineReader(std::size_t maxLine) : maxLine_(maxLine) {}

  // Takes the next bytes and appends every line they complete to `lines`
  // (without "\n" or "\r\n"). False once a line has run past the limit:
  // the peer is to be dropped, and nothing from that line is delivered.
  [[nodiscard]] bool Feed(std::string_view bytes, std::vector<std::string>& lines) {
    if (overrun_) return false;
    for (char c : bytes) {
      if (c == '\n') {
        if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        if (pending_.size() > maxLine_) return Overrun();
        lines.push_back(std::move(pending_));
        pending_.clear();
        continue;
      }
      // One byte of slack for a "\r" before the line end.
      if (pending_.size() > maxLine_) return Overrun();
      pending_.push_back(c);
    }
    return true;
  }

  // At the end of the stream a last line without its line end still counts.
  void Finish(std::vector<std::string>& lines) {
    if (!overrun_ && !pending_.empty() && pending_.size() <= maxLine_) lines.push_back(std::move(pending_));
    pending_.clear();
  }

 private:
  bool Overrun() {
    overrun_ = true;
    pending_.clear();
    return false;
  }

  std::size_t maxLine_;
  std::string pending_;
  bool overrun_ = false;
};

}  // namespace mv::platform
