#pragma once
// Which language the command line speaks: the one of the settings, as the
// window does, but English when the environment asks for English messages,
// so that a script or a person on an English terminal reads English.
#include <functional>
#include <string>
#include <string_view>

#include "tunnel/tunnel_text.h"

namespace mv::cli {

// The locale the environment names for messages: LC_ALL, else LC_MESSAGES,
// else LANG, the first that is set and not empty; "" when none is.
std::string MessagesLocale(const std::function<const char*(const char*)>& getenv);

// "eng" for an English locale ("en", "en_US.UTF-8", ...) and for the plain
// C and POSIX locales; else the settings' language, "eng" when it has none.
std::string ChooseLanguage(std::string_view settingCode, std::string_view locale);

// The language tables as the command line looks texts up: "IDS:<id>" is a
// control's text (empty when the table has none), anything else a message key.
tunnel::Translator TableTranslator();

}  // namespace mv::cli
