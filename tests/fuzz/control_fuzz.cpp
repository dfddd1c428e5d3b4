// Control protocol lines, both ways, and the line splitter in front of them.
// Whatever is accepted must come back unchanged through its own wire line;
// whatever is refused must make a refusal event the peer can read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "control/protocol.h"

namespace {

using namespace mv::control;

void Require(bool condition) {
  if (!condition) std::abort();
}

void RequireWireLine(const std::string& line) {
  Require(!line.empty() && line.size() <= kMaxLine && line.back() == '\n');
  Require(line.find('\n') == line.size() - 1);
}

void RefusalTravels(const Refused& refused) {
  const std::string line = Encode(Event{refused});
  RequireWireLine(line);
  const auto back = ParseEvent(line);
  Require(std::holds_alternative<Event>(back) && std::get<Event>(back) == Event{refused});
}

template <class Message>
void RoundTrip(std::string_view text, std::variant<Message, Refused> (*parse)(std::string_view)) {
  const auto parsed = parse(text);
  if (const auto* refused = std::get_if<Refused>(&parsed)) {
    RefusalTravels(*refused);
    return;
  }
  const Message& message = std::get<Message>(parsed);
  const std::string line = Encode(message);
  RequireWireLine(line);
  const auto again = parse(line);
  Require(std::holds_alternative<Message>(again) && std::get<Message>(again) == message);
  Require(Encode(std::get<Message>(again)) == line);
}

void BothWays(std::string_view line) {
  RoundTrip<Request>(line, ParseRequest);
  RoundTrip<Event>(line, ParseEvent);
}

// What the splitter must give, worked out on the whole text at once.
struct Split {
  std::vector<std::string> lines;
  std::size_t overlong = 0;
};

Split Reference(std::string_view text, std::size_t maxLine) {
  Split split;
  for (;;) {
    const auto feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (feed == std::string_view::npos) {
      if (line.size() > maxLine) ++split.overlong;  // known to be too long before it ends
      return split;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() + 1 > maxLine) ++split.overlong;
    else split.lines.emplace_back(line);
    text.remove_prefix(feed + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  BothWays(text);

  // The first byte picks a small limit and the chunk sizes, so that lines
  // run over it and split anywhere.
  const std::size_t maxLine = size > 0 ? 1 + data[0] % 48 : kMaxLine;
  const std::size_t step = size > 1 ? 1 + data[1] % 7 : 1;
  for (const std::size_t limit : {maxLine, kMaxLine}) {
    LineBuffer buffer(limit);
    Split got;
    std::size_t chunk = 1;
    for (std::size_t at = 0; at < text.size(); at += chunk, chunk = chunk % 11 + step) {
      buffer.Append(text.substr(at, chunk));
      got.overlong += buffer.TakeOverlong();
      while (auto line = buffer.Next()) got.lines.push_back(std::move(*line));
    }
    const Split want = Reference(text, limit);
    Require(got.lines == want.lines && got.overlong == want.overlong);
    if (limit == kMaxLine)
      for (const auto& line : got.lines) BothWays(line);
  }
  return 0;
}
