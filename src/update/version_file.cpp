/*
 * Pure text logic for the update check and the updater, with no file or network access of its own.
 * Raw section lines pass through FitSection, and an "UPDATE" section then goes through
 * ParseUpdateSection into name-to-version maps. CompareVersions sets the installed map against the
 * fresh one to choose the lines to fetch. The check writes those lines out with UpdateListText,
 * and the updater reads them back with ParseUpdateList, which refuses any name IsSafeRelativePath
 * rejects.
 */
#include "update/version_file.h"

#include "app/paths.h"
#include "platform/ini_document.h"
#include "platform/utf.h"

namespace mv::update {

// Each kept line costs its UTF-16 length plus one terminator. For example, chars=10 leaves 9;
// "abc" costs 4 and leaves 5; "defgh" would cost 6, so it is cut to 4 units as "defg" and the loop
// stops.
std::vector<std::string> FitSection(std::vector<std::string> lines, std::size_t chars) {
  // One character stays for the final terminator of the double zero.
  std::size_t left = chars > 0 ? chars - 1 : 0;
  std::vector<std::string> out;
  for (auto& line : lines) {
    // With one unit or less left, even an empty line plus its terminator would not fit, so the
    // rest is dropped.
    if (left <= 1) break;
    const std::size_t units = utf::Utf16Length(line);
    if (units + 1 <= left) {
      left -= units + 1;
      out.push_back(std::move(line));
    } else {
      out.push_back(utf::TruncateUtf16(line, left - 1));
      break;
    }
  }
  return out;
}

void ParseUpdateSection(const std::vector<std::string>& lines, VersionEntries& entries) {
  for (const std::string& full : lines) {
    // Cutting comes before the split, so an "=" that lies past unit 1023 is never found and the
    // whole cut line becomes the version.
    const std::string line = utf::TruncateUtf16(full, kUpdateLineChars);
    const auto eq = line.find('=');
    std::string name = eq == std::string::npos ? std::string() : line.substr(0, eq);
    std::string version = eq == std::string::npos ? line : line.substr(eq + 1);
    entries.emplace(std::move(name), std::move(version));
  }
}

Comparison CompareVersions(const VersionEntries& current, const VersionEntries& fresh,
                           const std::function<bool(const std::string&)>& fileExists) {
  Comparison c;
  const std::string program = paths::kClientProgram;
  const std::string updater = paths::kUpdaterProgram;
  for (const auto& [name, version] : fresh) {
    // The main program always counts as present, so it is only fetched when the installed list
    // names it with another version.
    if (name != program && !fileExists(name)) {
      if (name == updater) {
        c.updaterNeeded = true;
      } else {
        c.lines.push_back(name + "=" + version);
        ++c.changes;
      }
      continue;
    }
    const auto it = current.find(name);
    // A file that exists locally but that the installed list does not name is left alone.
    if (it == current.end() || it->second == version) continue;
    if (name == updater) {
      c.updaterNeeded = true;
      continue;
    }
    c.lines.push_back(name + "=" + version);
    ++c.changes;
    // Only changed existing files add to `difference`; missing files add to `lines` and `changes`
    // only.
    c.difference += it->second + "!=" + version + "\n";
  }
  return c;
}

std::string UpdateListText(std::string_view downloadUrlStored, const std::vector<std::string>& update,
                           const std::vector<std::string>& add, const std::vector<std::string>& del) {
  std::string out = "[URL]\ndownloadURL=" + std::string(downloadUrlStored) + "\n[UPDATE]\n";
  for (const auto& l : update) out += l + "\n";
  if (!add.empty()) {
    out += "[ADD]\n";
    for (const auto& l : add) out += l + "\n";
  }
  if (!del.empty()) {
    out += "[DELETE]\n";
    for (const auto& l : del) out += l + "\n";
  }
  return out;
}

bool IsSafeRelativePath(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\') return false;
  // Splits on "/" one part at a time, so "a/", "a//b" and "./a" all fail on an empty or dot part.
  while (true) {
    const auto slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

std::optional<UpdateList> ParseUpdateList(std::string_view text) {
  const ini::Document doc = ini::Document::Parse(text);
  UpdateList list;
  const auto url = doc.Get("URL", "downloadURL");
  if (!url || url->empty()) return std::nullopt;
  list.downloadUrlStored = *url;
  // A line is "name=version" (UPDATE, ADD) or a name, optionally with "=…" (DELETE).
  auto names = [&doc](std::string_view section, std::vector<std::string>& out) {
    for (const std::string& line : doc.Section(section).value_or(std::vector<std::string>())) {
      // A line without "=" is taken whole as the name, so DELETE lines may be bare names.
      std::string name = line.substr(0, line.find('='));
      // One unsafe name rejects the whole list, not just that line.
      if (!IsSafeRelativePath(name)) return false;
      bool seen = false;
      for (const auto& n : out) seen = seen || n == name;
      if (!seen) out.push_back(std::move(name));
    }
    return true;
  };
  if (!names("UPDATE", list.fetch) || !names("ADD", list.fetch) || !names("DELETE", list.remove))
    return std::nullopt;
  return list;
}

}  // namespace mv::update
