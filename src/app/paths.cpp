/*
 * Holds the shipped data folder and resolves relative file names against it.
 */
#include "app/paths.h"

#include "app/guarded.h"

namespace mv::paths {
namespace {

Guarded<std::string>& DataFolder() {
  static Guarded<std::string> folder;
  return folder;
}

}  // namespace

void SetDataFolder(std::string folder) { DataFolder().Set(std::move(folder)); }

std::string DataPath(std::string_view relative) {
  const std::string folder = DataFolder().Get();
  // With no folder set, the relative name is returned unchanged, so it is relative to the current
  // directory.
  return folder.empty() ? std::string(relative) : folder + "/" + std::string(relative);
}

}  // namespace mv::paths
