// The shipped language tables, read the way the program reads them: section
// "String" whole through the INI store and the string-table parser, section
// "IDS" key by key with the "not found" default.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/language.h"
#include "platform/ini_store.h"

namespace mv::lang {
namespace {

const std::vector<std::string> kLanguages = {"chs", "cht", "eng"};

std::string TablePath(const std::string& code) { return std::string(MV_LANGUAGE_DIR) + "/" + code + ".lng"; }

// Message keys the program looks up; the numbered families are built at run time.
std::vector<std::string> RequiredStringKeys() {
  std::vector<std::string> keys = {
      // start-up, configuration
      "msg_title", "msg_no_config_folder", "msg_no_version",
      // log-in and update check
      "msg_username_null", "msg_pwd_null", "msg_need_update", "msg_noversion", "msg_checkupdate_err",
      "str_checking", "str_loging", "str_logfailed", "str_login_neterr", "str_login_domerr",
      "str_login_timeout",
      // main window
      "str_connect_btn", "str_start_btn", "str_stop_btn", "str_disconnected_btn", "str_disconnected",
      "str_no", "msg_choose_server", "msg_server_unused", "msg_err_comtype", "msg_node_linked",
      "msg_sure_exit", "msg_tes_started", "msg_update_working", "msg_update_failed", "str_list_name",
      "str_route_name",
      // servers and latency
      "str_ping_timeout", "str_unknown",
      // tunnel engine
      "str_pipe_closed", "str_openfile_failed", "str_tap_installing", "str_tap_uninstall",
      "str_tap_uninstalling", "str_tap_uninstallok", "str_tap_uninstallfailed", "str_tap_ok",
      "str_tap_failed", "msg_tap_not_install", "str_disconnecing", "msg_no_route_file", "str_connecting",
      "str_connect_ok", "str_connect_failed", "str_un_connected", "str_authenticating",
      "str_device_connecting", "str_device_connected", "str_port_opening", "str_port_opened",
      "str_calling", "str_call_failed", "str_server_invalid", "str_dial_prepare_failed",
      // session upkeep, tray, settings
      "str_kill_ok", "str_kill_failed", "msg_dclick_tip", "msg_tooltip_title", "msg_clear_dns_cache_ok",
      "msg_clear_dns_cache_failed", "str_guid_url",
      // the window's own menu where there is no tray
      "str_menu"};
  const auto numbered = [&keys](const std::string& prefix, int first, int last) {
    for (int i = first; i <= last; ++i) keys.push_back(prefix + std::to_string(i));
  };
  numbered("str_list_title_", 0, 3);
  numbered("str_con_type_tip_", 0, 3);
  numbered("str_pip_", 0, 5);
  numbered("str_pip_tip_", 0, 5);
  numbered("str_kill_code_", 1, 7);  // the back end's kill result codes
  return keys;
}

// Dialog captions and menu texts the program asks for by name.
const std::vector<std::string> kRequiredIdsKeys = {
    "IDD_DIALOG_LOGIN",   "IDD_TESVORCLIENT_DIALOG",    "IDD_ABOUTBOX",   "IDD_DIALOG_POP",
    "IDD_DIALOG_SETTING", "IDD_DIALOG_ADVANCE_SETTING", "ID_MENU_SETTING", "ID_MENU_AUTO_SWITCH",
    "IDM_ABOUTBOX",       "IDM_EXIT",                   "ID_MENU_LANGUAGE"};

struct Table {
  std::vector<std::string> stringLines;         // section "String" as the store returns it
  std::vector<std::string> idsLines;            // section "IDS"
  std::map<std::string, std::string> messages;  // what the program's string table holds
};

Table Load(const std::string& code) {
  Table t;
  t.stringLines = ini::ReadSection(TablePath(code), "String");
  t.idsLines = ini::ReadSection(TablePath(code), "IDS");
  t.messages = ParseStringTable(t.stringLines);
  return t;
}

std::map<std::string, Table> LoadAll() {
  std::map<std::string, Table> all;
  for (const auto& code : kLanguages) all[code] = Load(code);
  return all;
}

std::string KeyOf(const std::string& line) {
  const auto eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(0, eq);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The keys that only one of the two sets holds, as a readable list.
std::string Unshared(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::string out;
  for (const auto& k : a)
    if (!b.count(k)) out += "+" + k + " ";
  for (const auto& k : b)
    if (!a.count(k)) out += "-" + k + " ";
  return out;
}

std::string ReadIds(const std::string& code, const std::string& key) {
  return ini::ReadString(TablePath(code), "IDS", key, kNotFound);
}

// The printf conversions of a text in order ("%%" is no conversion); a lone
// "%" at the end counts too, since a formatter would trip over it.
std::vector<std::string> Conversions(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 1 < text.size() && text[i + 1] == '%') {
      ++i;
      continue;
    }
    constexpr std::string_view kFlagsWidthLength = "-+ #0123456789.*hlLqjzt";
    std::size_t j = i + 1;
    while (j < text.size() && kFlagsWidthLength.find(text[j]) != std::string_view::npos) ++j;
    out.push_back(text.substr(i, j < text.size() ? j - i + 1 : j - i));
    i = j;
  }
  return out;
}

TEST(ShippedLanguageTables, EveryRequiredMessageHasText) {
  const auto all = LoadAll();
  for (const auto& [code, table] : all) {
    ASSERT_FALSE(table.stringLines.empty()) << TablePath(code);
    for (const auto& key : RequiredStringKeys()) {
      const auto it = table.messages.find(key);
      ASSERT_NE(it, table.messages.end()) << code << ": missing " << key;
      EXPECT_FALSE(it->second.empty()) << code << ": empty " << key;
    }
    for (const auto& key : kRequiredIdsKeys) EXPECT_NE(ReadIds(code, key), kNotFound) << code << ": " << key;
  }
}

TEST(ShippedLanguageTables, LanguagesShareOneKeySetWithoutDuplicates) {
  const auto all = LoadAll();
  std::map<std::string, std::set<std::string>> stringKeys, idsKeys;
  for (const auto& [code, table] : all) {
    for (const auto& line : table.stringLines) {
      const std::string key = KeyOf(line);
      EXPECT_FALSE(key.empty()) << code << ": line without a key: " << line;
      EXPECT_TRUE(stringKeys[code].insert(key).second) << code << ": duplicate String key " << key;
      // The program sees every line whole: nothing is cut by the section or line limits.
      const auto it = table.messages.find(key);
      ASSERT_NE(it, table.messages.end()) << code << ": " << key << " lost when the table is loaded";
      EXPECT_EQ(key + "=" + it->second, line) << code << ": " << key << " cut when the table is loaded";
    }
    for (const auto& line : table.idsLines) {
      const std::string key = KeyOf(line);
      EXPECT_FALSE(key.empty()) << code << ": line without a key: " << line;
      // IDS keys match without regard to case, so differing case is a duplicate too.
      EXPECT_TRUE(idsKeys[code].insert(Lower(key)).second) << code << ": duplicate IDS key " << key;
    }
  }
  for (const auto& code : {"cht", "eng"}) {
    EXPECT_EQ(Unshared(stringKeys[code], stringKeys["chs"]), "") << "String keys of " << code << " and chs";
    EXPECT_EQ(Unshared(idsKeys[code], idsKeys["chs"]), "") << "IDS keys of " << code << " and chs";
  }
}

TEST(ShippedLanguageTables, PrintfConversionsAgreeAcrossLanguages) {
  const auto all = LoadAll();
  for (const auto& [key, reference] : all.at("chs").messages) {
    for (const auto& code : {"cht", "eng"}) {
      const auto& messages = all.at(code).messages;
      const auto it = messages.find(key);
      if (it == messages.end()) continue;  // reported by the key-set test
      EXPECT_EQ(Conversions(it->second), Conversions(reference)) << code << " vs chs: " << key;
    }
  }
}

// Texts the program fills in, formats or joins to another text.
TEST(ShippedLanguageTables, TextsFitTheWayTheProgramUsesThem) {
  enum class Use { HashReplaced, FormatWithoutArguments, FollowedByText };
  const struct {
    const char* key;
    Use use;
  } cases[] = {
      {"msg_no_route_file", Use::HashReplaced},        // "#" becomes the missing table's name
      {"str_tap_installing", Use::HashReplaced},       // "#" becomes 32bit or 64bit
      {"str_tap_uninstalling", Use::HashReplaced},
      {"str_ping_timeout", Use::FormatWithoutArguments},
      {"str_call_failed", Use::FollowedByText},        // then the dial error number
      {"str_kill_failed", Use::FollowedByText},        // then the text of the kill code
  };
  const auto all = LoadAll();
  for (const auto& [code, table] : all) {
    for (const auto& c : cases) {
      const auto it = table.messages.find(c.key);
      ASSERT_NE(it, table.messages.end()) << code << ": " << c.key;
      const std::string& text = it->second;
      switch (c.use) {
        case Use::HashReplaced:
          EXPECT_NE(text.find('#'), std::string::npos) << code << ": " << c.key << " has no #";
          break;
        case Use::FormatWithoutArguments:
          EXPECT_TRUE(Conversions(text).empty()) << code << ": " << c.key << " would read arguments";
          break;
        case Use::FollowedByText:
          // An ASCII letter or digit at the end runs into the next word.
          ASSERT_FALSE(text.empty());
          EXPECT_FALSE(std::isalnum(static_cast<unsigned char>(text.back())))
              << code << ": " << c.key << " needs a separator at its end";
          break;
      }
    }
  }
}

TEST(ShippedLanguageTables, RoutingChoicesAreDistinct) {
  // The connect and the tip look a choice up by its text, so two equal texts
  // would select the wrong routing mode or tip.
  for (const auto& [code, table] : LoadAll()) {
    std::set<std::string> seen;
    for (int i = 0; i <= 5; ++i) {
      const auto it = table.messages.find("str_pip_" + std::to_string(i));
      ASSERT_NE(it, table.messages.end()) << code << ": str_pip_" << i;
      EXPECT_TRUE(seen.insert(it->second).second) << code << ": str_pip_" << i << " repeats " << it->second;
    }
  }
}

TEST(ShippedLanguageTables, IdsTextsAreUsable) {
  for (const auto& [code, table] : LoadAll()) {
    for (const auto& line : table.idsLines) {
      const std::string key = KeyOf(line);
      const std::string text = ReadIds(code, key);
      EXPECT_FALSE(text.empty()) << code << ": " << key;
      EXPECT_NE(text, kNotFound) << code << ": " << key << " reads as missing";
    }
  }
}

TEST(ShippedLanguageTables, ControlsWithProgramTextHaveNoEntry) {
  // These controls get their text from the program before the dialog is
  // localised; an entry would overwrite it (the saved user name and password,
  // status lines, account fields, the version, the web panes).
  const char* const programSet[] = {"1000", "1001", "1003", "1006", "1008", "1009", "1010", "1011",
                                    "1029", "1030", "1031", "1036", "1037", "1039", "1040", "1049",
                                    "1076"};
  for (const auto& code : kLanguages)
    for (const char* id : programSet) EXPECT_EQ(ReadIds(code, id), kNotFound) << code << ": " << id;
}

TEST(ShippedLanguageTables, TextsDecodeCleanly) {
  // A table saved in another encoding than UTF-8 reads as replacement characters.
  const std::string replacement = "\xEF\xBF\xBD";
  for (const auto& [code, table] : LoadAll()) {
    for (const auto* lines : {&table.stringLines, &table.idsLines})
      for (const auto& line : *lines)
        EXPECT_EQ(line.find(replacement), std::string::npos) << code << ": " << line;
  }
}

}  // namespace
}  // namespace mv::lang
