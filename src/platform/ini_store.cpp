#include "platform/ini_store.h"

#include <map>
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

// Reads are many (a dialog looks up each of its texts) and files that
// change are few: a file read before is parsed again only when its stamp
// moved. A parse is kept only for a file whose stamp had settled when it was
// read. Callers hold the store lock.
class ParsedFiles {
 public:
  // The document of the file as it is now; null when it cannot be read.
  const Document* Get(const std::string& file) {
    const std::int64_t noted = fs::StampClockNow();  // before the stamp: a later change shows
    const auto stamp = fs::StampOf(file);
    if (!stamp) {
      docs_.erase(file);
      return nullptr;
    }
    auto it = docs_.find(file);
    if (it != docs_.end() && it->second.stamp == *stamp) return &it->second.doc;
    const auto bytes = fs::ReadFile(file);
    if (!bytes) return nullptr;
    Entry entry{*stamp, Document::Parse(*bytes)};
    if (!fs::StampSettled(stamp->changed, noted)) {
      // Too young to tell a later write from this one: parsed, not kept.
      docs_.erase(file);
      scratch_ = std::move(entry.doc);
      return &scratch_;
    }
    if (docs_.size() >= kMaxFiles) docs_.clear();
    return &docs_.insert_or_assign(file, std::move(entry)).first->second.doc;
  }
  void Forget(const std::string& file) { docs_.erase(file); }

 private:
  struct Entry {
    fs::FileStamp stamp;
    Document doc;
  };
  static constexpr std::size_t kMaxFiles = 16;
  std::map<std::string, Entry> docs_;
  Document scratch_;
};

ParsedFiles& Parsed() {
  static ParsedFiles files;
  return files;
}

}  // namespace

std::string ReadString(const std::string& file, std::string_view section, std::string_view key,
                       std::string_view def) {
  std::lock_guard lock(StoreLock());
  const Document* doc = Parsed().Get(file);
  if (!doc) return std::string(def);
  auto value = doc->Get(section, key);
  return value ? std::move(*value) : std::string(def);
}

std::vector<std::string> ReadSection(const std::string& file, std::string_view section) {
  std::lock_guard lock(StoreLock());
  const Document* doc = Parsed().Get(file);
  if (!doc) return {};
  auto lines = doc->Section(section);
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
  Parsed().Forget(file);
  return fs::WriteFileAtomic(file, doc.Serialize());
}

bool DeleteSection(const std::string& file, std::string_view section) {
  std::lock_guard lock(StoreLock());
  const auto bytes = fs::ReadFile(file);
  if (!bytes) return true;
  Document doc = Document::Parse(*bytes);
  doc.RemoveSection(section);
  Parsed().Forget(file);
  return fs::WriteFileAtomic(file, doc.Serialize());
}

}  // namespace mv::ini
