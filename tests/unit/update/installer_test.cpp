// The updater's installation against files published by marevo-service.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/log.h"
#include "app/paths.h"
#include "backend.h"
#include "platform/staged_file.h"
#include "test_support.h"
#include "unit/net/service_fixture.h"
#include "update/installer.h"
#include "update/version_file.h"

namespace mv::update {
namespace {

namespace fs = std::filesystem;

// Every regular file below the current folder with its bytes, except the
// log and the settings file (where the HTTP client writes its time-out default).
std::map<std::string, std::string> Snapshot() {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(".")) {
    if (!e.is_regular_file()) continue;
    const std::string name = fs::relative(e.path(), ".").string();
    if (name != kUpdaterLogName && name != "config/config.ini") out[name] = test::ReadBytes(e.path());
  }
  return out;
}

class Installer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::EnterPrivateNetwork(); }

  void SetUp() override {
    log::SetLogPath((dir_.path() / kUpdaterLogName).string());
    log::ResetLog();
    // An installed program folder.
    test::WriteBytes("marevo", "old program");
    fs::permissions("marevo", fs::perms(0750));
    test::WriteBytes("language/eng.lng", "old table");
    test::WriteBytes("obsolete.dll", "obsolete");
    test::WriteBytes("config/version.ini", "current");
    test::WriteBytes("config/temp_version.ini", "newest");
    test::WriteBytes("config/update.ini",
                     UpdateListText(service::ScrambleAddress(service_.Url("/release")), {"marevo=2", "language/eng.lng=2"},
                                    {"route/new.tem=2"}, {"obsolete.dll", "not-there.txt"}));
    for (const auto& [name, bytes] : std::map<std::string, std::string>{
             {"marevo", "new program"}, {"language/eng.lng", "new table"}, {"route/new.tem", "new table of routes"}})
      test::WriteBytes(service_.dir() / "release" / name, bytes);
  }

  test::TempDir dir_;
  test::ServiceProcess service_{"[release]\nfolder=release\n[misbehave /release/route/new.tem]\n" + misbehave_};
  static inline std::string misbehave_;
};

TEST_F(Installer, BringsTheFolderToThePublishedState) {
  ASSERT_TRUE(InstallUpdate());
  EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{{"marevo", "new program"},
                                                           {"language/eng.lng", "new table"},
                                                           {"route/new.tem", "new table of routes"},
                                                           {"config/version.ini", "newest"}}));
  // A replaced file keeps its mode.
  EXPECT_EQ(mv::fs::FileMode("marevo"), 0750);
  EXPECT_EQ(mv::fs::FileMode("route/new.tem"), 0644);
  // Nothing of the work is left in the config folder.
  std::vector<std::string> config;
  for (const auto& e : fs::directory_iterator("config")) config.push_back(e.path().filename().string());
  std::sort(config.begin(), config.end());
  EXPECT_EQ(config, (std::vector<std::string>{"config.ini", "version.ini"}));
}

TEST_F(Installer, AnyFailureLeavesTheInstalledFilesAlone) {
  struct Case {
    std::string name;
    std::string misbehave;
  };
  const Case cases[] = {
      {"truncated download", "drop=1\n"},
      {"wrong status", "status=503\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.SetData("[release]\nfolder=release\n[misbehave /release/route/new.tem]\n" + c.misbehave);
    const auto before = Snapshot();
    EXPECT_FALSE(InstallUpdate());
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(mv::fs::FileMode("marevo"), 0750);
  }
  // A list naming nothing to download from, or a name leaving the folder.
  test::WriteBytes("config/update.ini", "[UPDATE]\nmarevo=2\n");
  EXPECT_FALSE(InstallUpdate());
  test::WriteBytes("config/update.ini", "[URL]\ndownloadURL=" + service::ScrambleAddress(service_.Url("/release")) +
                                            "\n[DELETE]\n../outside\n");
  EXPECT_FALSE(InstallUpdate());
  EXPECT_EQ(test::ReadBytes("marevo"), "old program");
}

}  // namespace
}  // namespace mv::update
