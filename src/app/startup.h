#pragma once
// The start-up steps that need no window.
#include <functional>
#include <string>

namespace mv::startup {

// Shows a message box with the given text (the window side supplies it).
using MessageBoxFn = std::function<void(const std::string& text)>;

// Checks the folders, creates a missing "config/config.ini", loads the
// language and writes the first log lines. False: the program ends.
[[nodiscard]] bool LoadStartupConfiguration(const MessageBoxFn& messageBox);

std::string DetectSystemLanguage();
// Writes the detected language as the only setting.
[[nodiscard]] bool CreateDefaultConfig();
void ReportProxySettings();

}  // namespace mv::startup
