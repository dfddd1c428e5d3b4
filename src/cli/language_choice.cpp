/*
 * Picks the messages locale from the environment, turns English and the plain C and POSIX locales
 * into "eng", and wraps the language tables as a translator that sends "IDS:" keys to the table of
 * control texts.
 */
#include "cli/language_choice.h"

#include "app/language.h"

namespace mv::cli {

std::string MessagesLocale(const std::function<const char*(const char*)>& getenv) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(name);
    // A variable that is set but empty is passed over as if unset.
    if (value && *value) return value;
  }
  return {};
}

std::string ChooseLanguage(std::string_view settingCode, std::string_view locale) {
  // The language part: before any territory, character set or modifier.
  const std::string_view language = locale.substr(0, locale.find_first_of("_.@"));
  if (language == "en" || language == "C" || language == "POSIX") return "eng";
  return settingCode.empty() ? "eng" : std::string(settingCode);
}

tunnel::Translator TableTranslator() {
  return [](std::string_view key) -> std::string {
    if (key.starts_with("IDS:")) {
      std::string text = lang::LookupIds(key.substr(4));
      // The table's not-found marker becomes an empty text.
      return text == lang::kNotFound ? std::string() : text;
    }
    return lang::Translate(key);
  };
}

}  // namespace mv::cli
