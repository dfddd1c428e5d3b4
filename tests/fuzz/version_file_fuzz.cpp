// The version-file and update-list readers on arbitrary files.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/ini_document.h"
#include "update/version_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mv::update;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const mv::ini::Document doc = mv::ini::Document::Parse(text);
  VersionEntries current, fresh;
  // A missing section becomes an empty list, so both parsers always run.
  ParseUpdateSection(FitSection(doc.Section("UPDATE").value_or(std::vector<std::string>())), current);
  ParseUpdateSection(FitSection(doc.Section("ADD").value_or(std::vector<std::string>())), fresh);
  // The predicate is true for names of even length, so one input can drive both of its answers.
  const Comparison c = CompareVersions(current, fresh, [](const std::string& n) { return n.size() % 2 == 0; });
  // There is at most one line per fresh entry, and the change count equals the line count.
  if (c.lines.size() > fresh.size() || c.changes != static_cast<int>(c.lines.size())) std::abort();
  // Every path the update list would fetch or remove must pass IsSafeRelativePath.
  if (const auto list = ParseUpdateList(text)) {
    for (const auto& n : list->fetch)
      if (!IsSafeRelativePath(n)) std::abort();
    for (const auto& n : list->remove)
      if (!IsSafeRelativePath(n)) std::abort();
  }
  return 0;
}
