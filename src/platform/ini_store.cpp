#include "platform/ini_store.h"

#include <mutex>

#include "platform/fs.h"
#include "platform/ini_document.h"

namespace mv::ini {
namespace {

// One lock for every INI file of the process: reads never see a half-made
// edit of another thread, and two writers never lose each other's keys.
std::mutex& StoreLock() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string ReadString(const std::string& file, std::string_view section, std::string_view key,
                       std::string_view def) {
  std::lock_guard lock(StoreLock());
  const auto bytes = fs::ReadFile(file);
  if (!bytes) return std::string(def);
  auto value = Document::Parse(*bytes).Get(section, key);
  return value ? std::move(*value) : std::string(def);
}

std::vector<std::string> ReadSection(const std::string& file, std::string_view section) {
  std::lock_guard lock(StoreLock());
  const auto bytes = fs::ReadFile(file);
  if (!bytes) return {};
  auto lines = Document::Parse(*bytes).Section(section);
  return lines ? std::move(*lines) : std::vector<std::string>{};
}

bool WriteString(const std::string& file, std::string_view section, std::string_view key,
                 const std::optional<std::string>& value) {
  std::lock_guard lock(StoreLock());
  const auto bytes = fs::ReadFile(file);
  if (!bytes && !value) return true;  // nothing to delete
  if (!bytes && fs::PathExists(file)) return false;  // a folder or unreadable file
  Document doc = Document::Parse(bytes.value_or(std::string()));
  if (!doc.Set(section, key, value)) return false;
  return fs::WriteFileAtomic(file, doc.Serialize());
}

bool DeleteSection(const std::string& file, std::string_view section) {
  std::lock_guard lock(StoreLock());
  const auto bytes = fs::ReadFile(file);
  if (!bytes) return true;
  Document doc = Document::Parse(*bytes);
  doc.RemoveSection(section);
  return fs::WriteFileAtomic(file, doc.Serialize());
}

}  // namespace mv::ini
