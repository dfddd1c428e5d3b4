// The plain transport's reader of answers on arbitrary bytes: the header
// block, the body's framing, chunked bodies and redirect targets. A chunked
// body cut in two anywhere decodes to the same bytes as when whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/linux/http_wire.h"

using namespace mv::http::wire;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t resume = 0;
  const std::size_t length = HeadLength(input, resume);
  Check(length <= input.size());
  std::string_view rest = input;
  if (length > 0) {
    ResponseHead head;
    if (ParseHead(input.substr(0, length), head)) {
      Check(head.status >= 100 && head.status <= 999);
      Check(head.raw.size() >= 4 && head.raw.compare(head.raw.size() - 4, 4, "\r\n\r\n") == 0);
      Framing framing;
      (void)BodyFraming(head, false, framing);
      (void)ContentLengthOf(head);
      if (const auto location = FieldValue(head, "Location")) {
        Target out;
        if (ResolveLocation({false, "example.com", 80, "/a/b?c"}, *location, out) == 0)
          Check(!out.host.empty() && out.port != 0 && !out.path.empty() && out.path[0] == '/');
      }
    }
    rest = input.substr(length);
  }
  // The whole rest, then the same cut at a point the input chooses.
  ChunkState whole;
  std::string wholeBody;
  const std::size_t used = DecodeChunked(whole, rest, wholeBody);
  Check(used <= rest.size());
  const std::size_t cut = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]) % (rest.size() + 1);
  ChunkState split;
  std::string splitBody;
  std::string pending(rest.substr(0, cut));
  const std::size_t first = DecodeChunked(split, pending, splitBody);
  pending = pending.substr(first) + std::string(rest.substr(cut));
  (void)DecodeChunked(split, pending, splitBody);
  if (whole.step == ChunkState::kDone) {
    Check(split.step == ChunkState::kDone);
    Check(splitBody == wholeBody);
  }
  (void)BypassesProxy(input.substr(0, input.size() / 2), input.substr(input.size() / 2));
  return 0;
}
