/*
 * Builds, reads, writes and removes the user's XDG autostart entry for the running program.
 * EntryText assembles the entry: its Exec line comes from ExecArgument and its TryExec line from
 * StringValue. IsOn reads the file back and judges it with EntryStartsProgram. SetOn either writes
 * the file atomically or deletes it. Every public call starts from EntryPath, and an empty path
 * makes each of them report off or failure.
 */
#include "app/autostart.h"

#include "app/startup.h"
#include "platform/fs.h"
#include "platform/utf.h"

namespace mv::autostart {
namespace {

// Only bytes below 0x20 and DEL count here; bytes from 0x80 up are read as unsigned and are left
// to the UTF-8 check.
bool HasControlCharacter(std::string_view text) {
  for (const unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A string value: backslashes escaped, and a space at its end kept (readers
// trim what ends a value).
std::string StringValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  // Only the final space is marked: "a b " becomes "a b\s", while inner spaces survive because
  // readers trim only the ends.
  if (!out.empty() && out.back() == ' ') out.replace(out.size() - 1, 1, "\\s");
  return out;
}

std::string_view Trim(std::string_view text) {
  // An all-blank line gives an empty view; newlines are not trimmed because callers have already
  // split on them.
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

std::optional<std::string> ExecArgument(std::string_view argument) {
  if (argument.empty() || HasControlCharacter(argument) || !utf::IsValidUtf8(argument)) return std::nullopt;
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // Any one reserved character quotes the whole argument, so "/opt/my app" is wrapped in quotes.
  // Since quote, backtick, dollar and backslash are all reserved, an unquoted argument never holds
  // them.
  const bool quoted = argument.find_first_of(kReserved) != std::string_view::npos;
  std::string exec;
  if (quoted) exec += '"';
  for (const char c : argument) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    exec += c;
    // Percent is doubled whether or not the argument is quoted.
    if (c == '%') exec += '%';
  }
  if (quoted) exec += '"';
  // The quoting above is read from the value after its string escapes.
  std::string value;
  // The second pass doubles every backslash for the string level, so a"b becomes "a\"b" and then
  // "a\\"b".
  for (const char c : exec) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::optional<std::string> EntryText(const std::string& program) {
  // Relative or empty paths are refused before any quoting.
  if (program.empty() || program.front() != '/') return std::nullopt;
  const auto exec = ExecArgument(program);
  if (!exec) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=marevo\n"
         "Comment=Starts marevo with the desktop (its advanced settings turn this on and off)\n"
         "Exec=" + *exec + "\n"
         "TryExec=" + StringValue(program) + "\n"
         "Icon=marevo\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool EntryStartsProgram(std::string_view text) {
  bool inEntry = false, sawEntry = false, hasExec = false, off = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    // A last line without a line feed is taken whole, and the loop then ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Every group header resets inEntry, so keys outside "[Desktop Entry]" are skipped; sawEntry
      // keeps any sighting.
      inEntry = line == "[Desktop Entry]";
      sawEntry = sawEntry || inEntry;
      continue;
    }
    if (!inEntry) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    const std::string_view value = Trim(line.substr(eq + 1));
    // A later Exec line overrides an earlier one, and an empty value counts as no Exec.
    if (key == "Exec") hasExec = !value.empty();
    // Once set, off is never cleared by later lines.
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) off = true;
  }
  return sawEntry && hasExec && !off;
}

std::string EntryPath() {
  const std::string config = startup::UserConfigHome();
  return config.empty() ? std::string() : config + "/autostart/" + kEntryName;
}

bool Available() {
#ifdef _WIN32
  return false;
#else
  return !EntryPath().empty();
#endif
}

bool IsOn() {
  const std::string path = EntryPath();
  if (path.empty()) return false;
  const auto text = fs::ReadFile(path);
  // A missing or unreadable file counts as off.
  return text && EntryStartsProgram(*text);
}

bool SetOn(bool on) {
  const std::string path = EntryPath();
  if (path.empty()) return false;
  // Turning off succeeds when the file was removed or was already absent.
  if (!on) return fs::RemoveFile(path) || !fs::PathExists(path);
  const auto text = EntryText(fs::ExecutablePath());
  if (!text) return false;
  // The folder is made first, since the atomic write needs it to exist.
  return fs::CreatePrivateDirectories(fs::DirectoryPart(path)) && fs::WriteFileAtomic(path, *text, 0644);
}

}  // namespace mv::autostart
