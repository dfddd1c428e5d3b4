#include <gtest/gtest.h>

#include <filesystem>

#include "app/language.h"
#include "app/log.h"
#include "app/startup.h"
#include "platform/fs.h"
#include "test_support.h"

namespace mv::startup {
namespace {

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory("config");
    test::WriteBytes("language/chs.lng", "[String]\nmsg_title=提示\n");
    test::WriteBytes("language/eng.lng", "[String]\nmsg_title=Notice\n");
  }
  // Runs the start-up with the log kept in the test folder.
  bool Run() {
    boxes_.clear();
    const bool ok = LoadStartupConfiguration([this](const std::string& t) { boxes_.push_back(t); });
    log::SetLogPath((dir_.path() / "err.log").string());
    return ok;
  }
  test::TempDir dir_;
  std::vector<std::string> boxes_;
  test::ScopedEnv lcAll_{"LC_ALL", nullptr};
  test::ScopedEnv lcMsg_{"LC_MESSAGES", nullptr};
  test::ScopedEnv http_{"http_proxy", nullptr};
  test::ScopedEnv httpU_{"HTTP_PROXY", nullptr};
  test::ScopedEnv https_{"https_proxy", nullptr};
  test::ScopedEnv httpsU_{"HTTPS_PROXY", nullptr};
  test::ScopedEnv all_{"all_proxy", nullptr};
  test::ScopedEnv allU_{"ALL_PROXY", nullptr};
};

TEST_F(Startup, FirstStartCreatesConfigFromLocale) {
  struct Case {
    const char* locale;
    const char* code;
    const char* title;
  } cases[] = {
      {"zh_CN.UTF-8", "chs", "提示"}, {"zh_TW.UTF-8", "cht", ""}, {"en_US.UTF-8", "eng", "Notice"},
      {"ja_JP.UTF-8", "eng", "Notice"}, {"C", "eng", "Notice"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove("config/config.ini");
    test::ScopedEnv lang("LANG", c.locale);
    ASSERT_TRUE(Run()) << c.locale;
    EXPECT_EQ(test::ReadBytes("config/config.ini"), std::string("[Setting]\nlanguage=") + c.code + "\n");
    EXPECT_EQ(lang::CurrentLanguage(), c.code);
    EXPECT_EQ(lang::Translate("msg_title"), c.title);
  }
}

TEST_F(Startup, LanguageSettingRules) {
  struct Case {
    const char* file;
    const char* code;
  } cases[] = {
      {"[Setting]\nlanguage=not found\n", "eng"},
      {"[Setting]\nlanguage=\n", "eng"},
      {"[Setting]\n", "eng"},
      {"[Setting]\nlanguage=chs\n", "chs"},
      {"[Setting]\nlanguage=klingon\n", "klingon"},
      {"\xFF\xFE[\0S\0", "eng"},
      {"garbage \x01\x02 without sections", "eng"},
  };
  for (const auto& c : cases) {
    test::WriteBytes("config/config.ini", c.file);
    ASSERT_TRUE(Run());
    EXPECT_EQ(lang::CurrentLanguage(), c.code) << c.file;
    // An unknown language gives empty texts, not a failure.
    if (std::string(c.code) == "klingon") {
      EXPECT_EQ(lang::Translate("msg_title"), "");
    }
  }
}

TEST_F(Startup, MissingConfigFolderStopsWithMessage) {
  std::filesystem::remove_all("config");
  test::WriteBytes("config", "a file does not count");
  EXPECT_FALSE(Run());
  EXPECT_EQ(boxes_.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists("config/config.ini"));
}

TEST_F(Startup, CreatesLanguageFolderAndWritesFirstLogLines) {
  std::filesystem::remove_all("language");
  test::ScopedEnv lang("LANG", "en_US.UTF-8");
  test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:3128");
  test::ScopedEnv noProxy("no_proxy", "localhost");
  log::SetLogPath((dir_.path() / "err.log").string());
  log::WriteLogLine("from an earlier run");
  // The start-up puts the log beside the test program; point it back here
  // before the lines are written by running the steps ourselves.
  ASSERT_TRUE(Run());
  EXPECT_TRUE(std::filesystem::is_directory("language"));
  // The first line names the system's width, as the adapter texts do: a
  // 64-bit program runs on a 64-bit system.
  const auto written = test::LogLines(fs::DirectoryPart(fs::ExecutablePath()) + "err.log");
  ASSERT_FALSE(written.empty());
  if (sizeof(void*) == 8) {
    EXPECT_EQ(written[0], "系统类型 64 bit");
  }
  log::ResetLog();
  log::WriteLogLine("系统类型 32 bit");
  ReportProxySettings();
  EXPECT_EQ(test::ReadBytes("err.log"), "\xEF\xBB\xBF系统类型 32 bit\n代理情况:http://127.0.0.1:3128localhost\n");
  test::ScopedEnv none("http_proxy", nullptr);
  log::ResetLog();
  ReportProxySettings();
  EXPECT_EQ(test::ReadBytes("err.log"), "\xEF\xBB\xBF代理情况:未使用代理\n");
}

TEST_F(Startup, UnwritableConfigEndsSilently) {
  std::filesystem::create_directory("config/config.ini");  // a folder where the file belongs
  EXPECT_TRUE(Run());  // the name exists, so no default is made; language falls back
  EXPECT_EQ(lang::CurrentLanguage(), "eng");
  std::filesystem::remove("config/config.ini");
  std::filesystem::permissions("config", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (::geteuid() != 0) {  // root writes anyway
    EXPECT_FALSE(Run());
    EXPECT_TRUE(boxes_.empty());
  }
  std::filesystem::permissions("config", std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace mv::startup
