// The user's autostart entry, read back from disk, and the quoting of the
// program's path into one: any text is read without harm, and any path an
// entry can carry comes back unchanged from its Exec line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/autostart.h"

namespace {

// Undoes the string escapes, the quoting and the doubled "%" of one Exec
// argument, as a desktop reads them.
std::string ReadExecArgument(std::string_view value) {
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char c = value[++i];
      unescaped += c == 's' ? ' ' : c;
    } else {
      unescaped += value[i];
    }
  }
  std::string argument;
  const bool quoted = unescaped.size() >= 2 && unescaped.front() == '"' && unescaped.back() == '"';
  const std::string_view body = quoted ? std::string_view(unescaped).substr(1, unescaped.size() - 2)
                                       : std::string_view(unescaped);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (quoted && body[i] == '\\' && i + 1 < body.size()) {
      argument += body[++i];
    } else if (body[i] == '%' && i + 1 < body.size() && body[i + 1] == '%') {
      argument += body[i++];
    } else {
      argument += body[i];
    }
  }
  return argument;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)mv::autostart::EntryStartsProgram(text);
  const auto exec = mv::autostart::ExecArgument(text);
  if (exec && ReadExecArgument(*exec) != text) std::abort();
  const std::string path = "/" + text;
  const auto entry = mv::autostart::EntryText(path);
  if (entry.has_value() != mv::autostart::ExecArgument(path).has_value()) std::abort();
  if (entry && !mv::autostart::EntryStartsProgram(*entry)) std::abort();
  return 0;
}
