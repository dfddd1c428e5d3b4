#include "app/startup.h"

#include "app/language.h"
#include "app/log.h"
#include "app/paths.h"
#include "platform/fs.h"
#include "platform/ini_store.h"
#include "platform/system_info.h"
#include "platform/utf.h"

namespace mv::startup {

std::string DetectSystemLanguage() {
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
  return ini::WriteString(paths::kConfigIni, "Setting", "language", DetectSystemLanguage());
}

void ReportProxySettings() {
  const sys::ProxyConfig cfg = sys::UserProxyConfig();
  std::string line = "代理情况:";
  if (!cfg.proxy.empty()) {
    line += cfg.proxy;
    line += cfg.bypass;
  } else {
    line += "未使用代理";
  }
  log::WriteLogLine(line);
}

bool LoadStartupConfiguration(const MessageBoxFn& messageBox) {
  log::InitLogPath();
  if (!fs::DirectoryExists(paths::kConfigDir)) {
    if (messageBox) messageBox(lang::Translate("msg_no_config_folder"));
    return false;
  }
  if (!fs::DirectoryExists(paths::kLanguageDir)) (void)fs::CreateDirectory(paths::kLanguageDir);
  if (!fs::PathExists(paths::kConfigIni) && !CreateDefaultConfig()) return false;

  std::string code = utf::TruncateUtf16(
      ini::ReadString(paths::kConfigIni, "Setting", "language", lang::kNotFound), 1023);
  if (code.empty() || code == lang::kNotFound) code = "eng";
  lang::SetLanguage(code);
  lang::LoadStringTable();

  log::ResetLog();
  // The system's width, as the adapter folder is chosen: a 64-bit program,
  // or a 32-bit one on a 64-bit kernel, runs on a 64-bit system.
  log::WriteLogLine(sizeof(void*) == 8 || sys::IsWow64() ? "系统类型 64 bit" : "系统类型 32 bit");
  ReportProxySettings();
  return true;
}

}  // namespace mv::startup
