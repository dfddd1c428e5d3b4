// A published release reaches a program folder on Windows: the update check
// writes the update list, mvupdate.exe waits for the running program,
// installs the release and starts marevo.exe again. The program is played by
// the child program with its version appended to its file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "app/log.h"
#include "app/paths.h"
#include "backend.h"
#include "platform/process_list.h"
#include "platform/spawn.h"
#include "test_support.h"
#include "update/auto_updater.h"
#include "update/installer.h"
#include "e2e/update/update_fixture.h"

namespace mv::update {
namespace {

namespace fs = std::filesystem;

std::string Program(const std::string& version) { return test::ReadBytes(MV_CHILD_BIN) + "MARK:" + version; }

using test_support::ProgramFiles;
using test_support::WaitForFile;

class UpdaterOnWindows : public test_support::UpdateFixture {
 protected:
  UpdaterOnWindows() : UpdateFixture("marevo.exe") {}
};

TEST_F(UpdaterOnWindows, PublishedReleaseIsInstalledAndABrokenOneIsNot) {
  test::WriteBytes("marevo.exe", Program("1.0"));
  test::WriteBytes("lib.txt", "library 1.0");
  test::WriteBytes("obsolete.txt", "obsolete");
  test::WriteBytes("config/version.ini", "[URL]\nmainUpdate=" + service::ScrambleAddress(service_.Url("/version.ini")) +
                                             "\nloginURL=" + service::ScrambleAddress("x") +
                                             "\n[UPDATE]\nmarevo.exe=1.0\nlib.txt=1.0\n");
  // A running copy that the updater waits for (its file is in use until then).
  ASSERT_EQ(proc::StartDetached("marevo.exe", {"sleep", "1500"}, dir_.path().string()), 0);

  Publish("marevo.exe", Program("1.1"));
  Publish("plugin/extra.txt", "extra 1.1");
  service_.SetData(Release("1.1"));
  ASSERT_EQ(Check(), kUpdateHandOff);
  ASSERT_TRUE(fs::exists(paths::kUpdateIni));

  EXPECT_EQ(RunUpdater(), "1.1");
  const std::map<std::string, std::string> installed = {
      {"marevo.exe", Program("1.1")}, {"lib.txt", "library 1.0"}, {"plugin/extra.txt", "extra 1.1"}};
  EXPECT_EQ(ProgramFiles(), installed);
  EXPECT_FALSE(fs::exists(paths::kUpdateIni));
  EXPECT_FALSE(fs::exists(paths::kTempVersionIni));
  EXPECT_NE(test::ReadBytes(paths::kVersionIni).find("marevo.exe=1.1"), std::string::npos);

  // Release 1.2 arrives cut off: nothing installed changes, the program still starts.
  SetUpdateState(kUpdateNotFinished);
  Publish("marevo.exe", Program("1.2"));
  Publish("plugin/extra.txt", "extra 1.2");
  service_.SetData(Release("1.2", "[misbehave /release/marevo.exe]\ndrop=1\n"));
  test::WriteBytes("obsolete.txt", "obsolete");
  ASSERT_EQ(Check(), kUpdateHandOff);
  EXPECT_EQ(RunUpdater(), "1.1");
  auto withObsolete = installed;
  withObsolete["obsolete.txt"] = "obsolete";
  EXPECT_EQ(ProgramFiles(), withObsolete);
  EXPECT_NE(test::ReadBytes(paths::kVersionIni).find("marevo.exe=1.1"), std::string::npos);
  EXPECT_NE(test::ReadBytes(kUpdaterLogName).find("update not installed"), std::string::npos);
}

}  // namespace
}  // namespace mv::update
