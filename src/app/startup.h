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

// Where the program works: a copy in a folder of its own that the user may
// write to (a portable copy, a build folder) works there, as it always did;
// otherwise (an installation, a folder owned by someone else) the user's
// files go to $XDG_CONFIG_HOME/marevo (created, with its "config" folder)
// and the shipped data is read from the program's folder or the
// installation's share folder. Makes the working folder the current
// directory and sets the data folder. False, with the reason, when it
// cannot.
[[nodiscard]] bool ChooseFolders(std::string* problem);
// The user's configuration folder: $XDG_CONFIG_HOME when it is absolute,
// else ~/.config; empty when neither variable names a folder.
std::string UserConfigHome();
// Writes the detected language as the only setting.
[[nodiscard]] bool CreateDefaultConfig();
void ReportProxySettings();

}  // namespace mv::startup
