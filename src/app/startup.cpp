/*
 * Carries out the start-up steps that need no window. ChooseFolders picks the working folder,
 * makes it the current directory and records the data folder. The relative paths that
 * LoadStartupConfiguration then uses resolve against that directory. LoadStartupConfiguration
 * checks the config folder, creates config.ini holding only a language when it is missing, loads
 * that language's string table, and writes the first log lines, including the proxy report.
 */
#include "app/startup.h"

#include <cstdlib>

#include "app/language.h"
#include "app/log.h"
#include "app/paths.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/ini_store.h"
#include "platform/system_info.h"
#include "platform/utf.h"

namespace mv::startup {

std::string DetectSystemLanguage() {
  // Any locale id other than these two gives "eng".
  switch (sys::SystemLocaleId()) {
    case 1028:
      return "cht";
    case 2052:
      return "chs";
    default:
      return "eng";
  }
}

bool CreateDefaultConfig() {
  // Writing the key creates the file; the write's own result is what the caller sees.
  return ini::WriteString(paths::kConfigIni, "Setting", "language", DetectSystemLanguage());
}

void ReportProxySettings() {
  const sys::ProxyConfig cfg = sys::UserProxyConfig();
  std::string line = "代理情况:";
  if (!cfg.proxy.empty()) {
    // The bypass list is appended directly after the proxy, with no separator.
    line += cfg.proxy;
    line += cfg.bypass;
  } else {
    line += "未使用代理";
  }
  log::WriteLogLine(line);
}

std::string UserConfigHome() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute path is accepted, as the XDG base directory rules require. Example:
  // XDG_CONFIG_HOME unset and HOME=/home/u gives "/home/u/.config".
  if (config && *config == '/') return config;
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::string(home) + "/.config";
  return {};
}

bool ChooseFolders(std::string* problem) {
  // The directory part ends in a slash: folder names are appended to it directly, and the final
  // step strips that slash from the data folder.
  const std::string program = fs::DirectoryPart(fs::ExecutablePath());
  if (program.empty()) {
    if (problem) *problem = "the program's own folder is unknown";
    return false;
  }
  std::string data = program;
  // A language folder beside the executable means the shipped data is there. Otherwise
  // ../share/marevo is tried, and only when its language folder exists.
  if (!fs::DirectoryExists(program + paths::kLanguageDir)) {
    const std::string installed = fs::CanonicalPath(program + "../share/marevo");
    if (!installed.empty() && fs::DirectoryExists(installed + "/" + paths::kLanguageDir)) data = installed + "/";
  }
  std::string working = program;
  // The user's config folder is used when the data came from an installation or when the program's
  // own folder cannot be written.
  if (data != program || !fs::FolderWritableByMe(program)) {
    const std::string config = UserConfigHome();
    if (config.empty()) {
      if (problem) *problem = "neither XDG_CONFIG_HOME nor HOME names a folder";
      return false;
    }
    working = config + "/marevo/";
    // Its "config" subfolder is created here as well, so the later check for that folder finds it.
    if (!fs::CreatePrivateDirectories(working + paths::kConfigDir)) {
      if (problem) *problem = "cannot create " + working + paths::kConfigDir;
      return false;
    }
  }
  if (!fs::ChangeDirectory(working)) {
    if (problem) *problem = "cannot enter " + working;
    return false;
  }
  // Example: the program is in /opt/mv/bin/ with no language folder, and /opt/mv/share/marevo has
  // one. Then data is "/opt/mv/share/marevo/", working is "~/.config/marevo/", and the data folder
  // becomes "/opt/mv/share/marevo". When data and working are the same folder, an empty data
  // folder is stored.
  paths::SetDataFolder(data == working ? std::string() : data.substr(0, data.size() - 1));
  return true;
}

bool LoadStartupConfiguration(const MessageBoxFn& messageBox) {
  // The log path is set before any step below can log.
  log::InitLogPath();
  if (!fs::DirectoryExists(paths::kConfigDir)) {
    if (messageBox) messageBox(lang::Translate("msg_no_config_folder"));
    return false;
  }
  // A folder of the program's own gets its language folder back; an
  // installation's is not ours to make.
  if (paths::DataPath(paths::kLanguageDir) == paths::kLanguageDir && !fs::DirectoryExists(paths::kLanguageDir))
    (void)fs::CreateDirectory(paths::kLanguageDir);
  // A failed creation ends start-up without a message box.
  if (!fs::PathExists(paths::kConfigIni) && !CreateDefaultConfig()) return false;

  std::string code = utf::TruncateUtf16(
      ini::ReadString(paths::kConfigIni, "Setting", "language", lang::kNotFound), 1023);
  // An empty value or an absent key both give "eng".
  if (code.empty() || code == lang::kNotFound) code = "eng";
  lang::SetLanguage(code);
  lang::LoadStringTable();

  // The log is reset only after the language is loaded, so every line written after this goes into
  // the fresh log.
  log::ResetLog();
  // The system's width, as the adapter folder is chosen: a 64-bit program,
  // or a 32-bit one on a 64-bit kernel, runs on a 64-bit system.
  log::WriteLogLine(sizeof(void*) == 8 || sys::IsWow64() ? "系统类型 64 bit" : "系统类型 32 bit");
  ReportProxySettings();
  return true;
}

}  // namespace mv::startup
