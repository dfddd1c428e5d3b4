#pragma once
// File and folder names of the installation, relative to the program folder
// (the current directory). Every module takes its names from here.
#include <string>
#include <string_view>

#include "platform/executable.h"

namespace mv::paths {

// Where the shipped read-only data (language tables, skin) is: the current
// directory, unless the program runs from an installation whose data lies
// elsewhere. Set once at start, before any other thread runs.
void SetDataFolder(std::string folder);
// A shipped file by its name relative to the program folder.
std::string DataPath(std::string_view relative);

inline constexpr const char* kConfigDir = "config";
inline constexpr const char* kLanguageDir = "language";
inline constexpr const char* kConfigIni = "config/config.ini";
inline constexpr const char* kVersionIni = "config/version.ini";
inline constexpr const char* kTempVersionIni = "config/temp_version.ini";
inline constexpr const char* kUpdateIni = "config/update.ini";
// Left by the updater when an install failed; the next start takes it.
inline constexpr const char* kUpdateFailedNote = "config/update_failed";
inline constexpr const char* kUsrDb = "config/usr.db";
inline constexpr const char* kPhonebookTemplate = "config/template.dll";
inline constexpr const char* kPhonebook = "config/marevo.dll";
inline constexpr const char* kSkin = "skin.sk";
inline constexpr const char* kLogName = "err.log";
inline constexpr const char* kOpenVpnDir = "openvpn";
inline constexpr const char* kRouteDir = "route";

// The program and the updater, as they stand in the program folder.
inline constexpr const char* kClientProgram = "marevo" MV_EXE_SUFFIX;
inline constexpr const char* kUpdaterProgram = "mvupdate" MV_EXE_SUFFIX;

inline constexpr const char* kProgramVersion = "1.1.2.1231";

}  // namespace mv::paths
