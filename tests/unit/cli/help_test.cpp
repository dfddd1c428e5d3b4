// The help, the manual page and the language tables say the same about the
// exit codes; which language the command line speaks.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "app/language.h"
#include "cli/exit_codes.h"
#include "cli/help.h"
#include "cli/language_choice.h"
#include "platform/ini_store.h"

namespace mv::cli {
namespace {

// Reads the String section of a language file under MV_SOURCE_DIR into a map from key to text.
std::map<std::string, std::string> Table(const std::string& code) {
  return lang::ParseStringTable(
      ini::ReadSection(std::string(MV_SOURCE_DIR) + "/res/language/" + code + ".lng", "String"));
}

// The codes of the manual page's EXIT STATUS section and their words.
std::map<int, std::string> ManualExitCodes() {
  std::ifstream in(std::string(MV_SOURCE_DIR) + "/packaging/man/marevo-cli.1");
  std::map<int, std::string> codes;
  bool inSection = false;
  int code = -1;  // the code whose words come next
  for (std::string line; std::getline(in, line);) {
    // Any .SH heading closes the previous section, so only lines between ".SH EXIT STATUS" and the
    // next heading are read.
    if (line.rfind(".SH", 0) == 0) {
      inSection = line == ".SH EXIT STATUS";
      continue;
    }
    if (!inSection || line == ".TP") continue;
    // A ".B n" line sets the code, and the first later line other than ".TP" is taken as its
    // words. The code then returns to -1, so further lines of that entry are ignored.
    if (line.rfind(".B ", 0) == 0) {
      code = std::stoi(line.substr(3));
    } else if (code >= 0) {
      codes[code] = line;
      code = -1;
    }
  }
  return codes;
}

TEST(CliHelp, HelpManualAndTablesAgreeOnTheExitCodes) {
  const auto manual = ManualExitCodes();
  const auto english = Table("eng");
  ASSERT_EQ(manual.size(), std::size(kExitCodeLines));
  for (const auto& line : kExitCodeLines) {
    SCOPED_TRACE(line.code);
    ASSERT_TRUE(manual.count(line.code));
    ASSERT_TRUE(english.count(line.key));
    EXPECT_EQ(manual.at(line.code), english.at(line.key));
    // operator[] gives an empty string for a key the table lacks. A key missing from a Chinese
    // file therefore fails the same way as an empty translation.
    for (const char* code : {"chs", "cht"}) EXPECT_FALSE(Table(code)[line.key].empty()) << code;
  }
  // Every code in the help, with its words.
  const std::string help = HelpText([&english](std::string_view key) {
    const auto it = english.find(std::string(key));
    return it == english.end() ? std::string() : it->second;
  });
  for (const auto& [code, words] : manual) {
    char line[16];
    // Each help line is the code right-aligned in four columns, then two blanks, then the words;
    // code 3 becomes "   3  ".
    std::snprintf(line, sizeof line, "%4d  ", code);
    EXPECT_NE(help.find(line + words + "\n"), std::string::npos) << code;
  }
  for (const char* command : {"login", "logout", "servers", "connect", "disconnect", "status", "update-check"})
    EXPECT_NE(help.find("\n  " + std::string(command)), std::string::npos) << command;
}

// The setting stands unless the locale is English, C or POSIX. An empty setting gives English even
// under a Chinese locale.
TEST(CliLanguage, EnglishWhenTheEnvironmentAsksForIt) {
  const struct Case {
    const char* setting;
    const char* locale;
    const char* language;
  } cases[] = {
      {"chs", "", "chs"},
      {"cht", "zh_TW.UTF-8", "cht"},
      {"cht", "zh_CN.UTF-8", "cht"},  // a Chinese locale leaves the settings' choice
      {"chs", "en_US.UTF-8", "eng"},
      {"chs", "en", "eng"},
      {"chs", "en_GB@euro", "eng"},
      {"cht", "C", "eng"},
      {"cht", "C.UTF-8", "eng"},
      {"chs", "POSIX", "eng"},
      {"chs", "de_DE.UTF-8", "chs"},
      {"chs", "eng", "chs"},  // no locale name
      {"", "zh_CN.UTF-8", "eng"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseLanguage(c.setting, c.locale), c.language) << c.setting << " " << c.locale;

  std::map<std::string, const char*> env;
  auto get = [&env](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second;
  };
  // MessagesLocale tries LC_ALL, then LC_MESSAGES, then LANG, and takes the first that is set and
  // non-empty. It gives an empty string when none is.
  EXPECT_EQ(MessagesLocale(get), "");
  env["LANG"] = "zh_CN.UTF-8";
  EXPECT_EQ(MessagesLocale(get), "zh_CN.UTF-8");
  env["LC_MESSAGES"] = "en_US.UTF-8";
  EXPECT_EQ(MessagesLocale(get), "en_US.UTF-8");
  env["LC_ALL"] = "";  // set but empty: passed over
  EXPECT_EQ(MessagesLocale(get), "en_US.UTF-8");
  env["LC_ALL"] = "C";
  EXPECT_EQ(MessagesLocale(get), "C");
}

}  // namespace
}  // namespace mv::cli
