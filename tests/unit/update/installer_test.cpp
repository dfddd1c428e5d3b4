// The updater's installation against files published by marevo-service.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/log.h"
#include "app/paths.h"
#include "backend.h"
#include "platform/crypto.h"
#include "platform/folders.h"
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
    test::WriteBytes("config/temp_version.ini", Newest());
    test::WriteBytes("config/update.ini",
                     UpdateListText(service::ScrambleAddress(service_.Url("/release")), {"marevo=2", "language/eng.lng=2"},
                                    {"route/new.tem=2"}, {"obsolete.dll", "not-there.txt"}));
    for (const auto& [name, bytes] : std::map<std::string, std::string>{
             {"marevo", "new program"}, {"language/eng.lng", "new table"}, {"route/new.tem", "new table of routes"}})
      test::WriteBytes(service_.dir() / "release" / name, bytes);
  }

  // The newest version file with the hashes of what is published.
  static std::string Newest(const std::string& routesHash = crypto::Sha256Hex("new table of routes")) {
    return "[UPDATE]\nmarevo=2\n[SHA256]\nmarevo=" + crypto::Sha256Hex("new program") +
           "\nlanguage/eng.lng=" + crypto::Sha256Hex("new table") + "\nroute/new.tem=" + routesHash +
           "\n[SERIAL]\nserial=3\n";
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
                                                           {"config/version.ini", Newest()}}));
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
  // A file that is not the one published: nothing is replaced.
  service_.SetData("[release]\nfolder=release\n");
  for (const std::string& newest : {Newest(crypto::Sha256Hex("other table")), std::string("[UPDATE]\n[SERIAL]\nserial=3\n"),
                                    std::string("no publication")}) {
    SCOPED_TRACE(newest);
    test::WriteBytes("config/temp_version.ini", newest);
    const auto before = Snapshot();
    EXPECT_FALSE(InstallUpdate());
    EXPECT_EQ(Snapshot(), before);
  }
  EXPECT_NE(test::ReadBytes(dir_.path() / kUpdaterLogName).find("SHA256 mismatch route/new.tem: nothing installed"),
            std::string::npos);
  test::WriteBytes("config/temp_version.ini", Newest());
  // A list naming nothing to download from, or a name leaving the folder.
  test::WriteBytes("config/update.ini", "[UPDATE]\nmarevo=2\n");
  EXPECT_FALSE(InstallUpdate());
  test::WriteBytes("config/update.ini", "[URL]\ndownloadURL=" + service::ScrambleAddress(service_.Url("/release")) +
                                            "\n[DELETE]\n../outside\n");
  EXPECT_FALSE(InstallUpdate());
  EXPECT_EQ(test::ReadBytes("marevo"), "old program");
}

// The journal is read back only as this program writes it: anything else
// moves nothing.
TEST(Journal, ReadBackOnlyAsWritten) {
  Journal j;
  j.staging = "update-staging.Ab12cd";
  j.backup = "update-backup.xY34zw";
  j.files = {{"marevo", true}, {"plugin/extra.txt", false}, {"config/version.ini", true}};
  j.removed = {"obsolete.txt"};
  j.madeFolders = {"plugin"};
  const std::string text = JournalText(j);
  const auto back = ParseJournal(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(JournalText(*back), text);
  EXPECT_FALSE(back->done);
  j.done = true;
  EXPECT_TRUE(ParseJournal(JournalText(j))->done);

  const std::string head = "state=moving\nstaging=update-staging.Ab12cd\nbackup=update-backup.xY34zw\n";
  const std::pair<std::string, std::string> refused[] = {
      {"no state", "staging=update-staging.Ab12cd\nbackup=update-backup.xY34zw\n"},
      {"unknown state", "state=half\nstaging=update-staging.Ab12cd\nbackup=update-backup.xY34zw\n"},
      {"staging elsewhere", "state=moving\nstaging=../home\nbackup=update-backup.xY34zw\n"},
      {"backup not ours", "state=moving\nstaging=update-staging.Ab12cd\nbackup=usr.db\n"},
      {"name leaving the folder", head + "file=1 ../etc/passwd\n"},
      {"absolute name", head + "remove=/etc/passwd\n"},
      {"flag not 0 or 1", head + "file=2 marevo\n"},
      {"unknown line", head + "run=rm -rf /\n"},
      {"last line cut", head + "file=1 marevo"},
      {"empty", ""},
  };
  for (const auto& [name, bad] : refused) EXPECT_FALSE(ParseJournal(bad).has_value()) << name;
}

// The update lock keeps a start from touching the files of a running
// update, and a start with the lock free clears what killed runs left.
TEST(UpdateLock, AStartLeavesARunningUpdateAloneAndClearsStaleWork) {
  test::TempDir dir;
  fs::create_directories("config/update-check.AAAAAA");
  fs::create_directories("config/update-staging.BBBBBB/plugin");
  fs::create_directories("config/update-backup.CCCCCC");
  fs::create_directories("elsewhere");
  test::WriteBytes("elsewhere/keep.txt", "keep");
  // A link named like a work folder (where the system has links).
  std::error_code noLinks;
  fs::create_directory_symlink(fs::absolute("elsewhere"), "config/update-staging.DDDDDD", noLinks);
  test::WriteBytes("config/update-notes.txt", "not ours");

  mv::fs::FileLock held;
  ASSERT_EQ(held.TryAcquire(kUpdateLock), mv::fs::FileLock::Result::kAcquired);
  EXPECT_TRUE(UpdateInProgress());
  EXPECT_EQ(RecoverInterruptedInstall(), Recovery::kBusy);
  EXPECT_TRUE(fs::exists("config/update-staging.BBBBBB/plugin"));
  mv::fs::FileLock second;
  EXPECT_EQ(second.TryAcquire(kUpdateLock), mv::fs::FileLock::Result::kBusy);

  held.Release();
  EXPECT_FALSE(UpdateInProgress());
  EXPECT_EQ(RecoverInterruptedInstall(), Recovery::kNothing);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator("config")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // The link went, not what it pointed to.
  EXPECT_EQ(left, (std::vector<std::string>{"update-notes.txt", "update.lock"}));
  EXPECT_EQ(test::ReadBytes("elsewhere/keep.txt"), "keep");

  // A journal that is not ours moves nothing, and says so.
  test::WriteBytes(kUpdateJournal, "state=moving\nstaging=x\n");
  EXPECT_EQ(RecoverInterruptedInstall(), Recovery::kFailed);
  EXPECT_TRUE(fs::exists(kUpdateJournal));
}

}  // namespace
}  // namespace mv::update
