/*
 * Keeps the current language code, its table path and the in-memory "String" table behind one
 * shared mutex. SetLanguage only fixes the code and path, so LoadStringTable must follow it before
 * Translate returns that language. LookupIds bypasses the cache and reads the file at each call.
 */
#include "app/language.h"

#include <mutex>
#include <shared_mutex>

#include "app/paths.h"
#include "platform/ini_store.h"
#include "platform/utf.h"

namespace mv::lang {
namespace {

struct State {
  std::shared_mutex mutex;
  std::string code;
  std::string path;
  std::map<std::string, std::string> table;
};

State& Current() {
  static State state;
  return state;
}

}  // namespace

void SetLanguage(std::string code) {
  State& s = Current();
  std::unique_lock lock(s.mutex);
  // The path is fixed here from the code; the loaded table stays the old one until
  // LoadStringTable.
  s.path = paths::DataPath("language/" + code + ".lng");
  s.code = std::move(code);
}

std::map<std::string, std::string> ParseStringTable(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> table;
  // The whole section shares one buffer: every line takes its characters and
  // a terminator, and the list ends with one more terminator.
  std::size_t budget = kSectionBufferChars - 1;
  for (const auto& whole : lines) {
    // At a budget of 1 or 0 no character plus its terminator fits, so parsing stops.
    if (budget <= 1) break;
    std::string line = whole;
    const std::size_t units = utf::Utf16Length(line);
    // With a budget of 10, a 12-unit line is cut to 9, the budget drops to 0, the cut line is kept
    // and the loop ends.
    const bool cut = units + 1 > budget;
    if (cut) line = utf::TruncateUtf16(line, budget - 1);
    budget -= utf::Utf16Length(line) + 1;
    // The per-line cut comes after the budget is charged, so a long line costs its full length
    // even though only 1023 units are kept.
    line = utf::TruncateUtf16(line, kLineChars);
    const auto eq = line.find('=');
    // A line without '=' is stored under the empty key with the whole line as its value.
    std::string key = eq == std::string::npos ? std::string() : line.substr(0, eq);
    std::string value = eq == std::string::npos ? line : line.substr(eq + 1);
    table.emplace(std::move(key), std::move(value));  // the first line of a key wins
    if (cut) break;
  }
  return table;
}

void LoadStringTable() {
  State& s = Current();
  std::string path;
  {
    std::shared_lock lock(s.mutex);
    path = s.path;
  }
  auto table = ParseStringTable(ini::ReadSection(path, "String"));
  std::unique_lock lock(s.mutex);
  s.table = std::move(table);
}

std::string Translate(std::string_view key) {
  State& s = Current();
  std::shared_lock lock(s.mutex);
  const auto it = s.table.find(std::string(key));
  return it == s.table.end() ? std::string() : it->second;
}

std::string CurrentLanguage() {
  State& s = Current();
  std::shared_lock lock(s.mutex);
  return s.code;
}

std::string TableFilePath() {
  State& s = Current();
  std::shared_lock lock(s.mutex);
  return s.path;
}

std::string LookupIds(std::string_view key, std::size_t bufferChars) {
  const std::string value = ini::ReadString(TableFilePath(), "IDS", key, kNotFound);
  // A size of 0 gives ""; otherwise the text, "not found" included, is cut to bufferChars - 1
  // UTF-16 units.
  return bufferChars == 0 ? std::string() : utf::TruncateUtf16(value, bufferChars - 1);
}

}  // namespace mv::lang
