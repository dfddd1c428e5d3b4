// A published release reaches the program folder: the check writes the
// update list, mvupdate installs it and starts the program again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "app/log.h"
#include "app/paths.h"
#include "backend.h"
#include "platform/process_list.h"
#include "platform/spawn.h"
#include "platform/staged_file.h"
#include "test_support.h"
#include "update/auto_updater.h"
#include "update/installer.h"
#include "update_fixture.h"

namespace mv::update {
namespace {

namespace fs = std::filesystem;

// A stand-in for the program: it only notes that it was started.
std::string StandIn(const std::string& mark) { return "#!/bin/sh\necho " + mark + " > started.txt\n"; }

using test_support::ProgramFiles;
using test_support::WaitForFile;

class UpdateEndToEnd : public test_support::UpdateFixture {
 protected:
  UpdateEndToEnd() : UpdateFixture("marevo") {}
};

TEST_F(UpdateEndToEnd, PublishedReleaseIsInstalledAndABrokenOneIsNot) {
  // The installed program: version 1.0, and a running instance the updater waits for.
  fs::copy_file("/bin/sleep", "marevo");
  test::WriteBytes("lib.txt", "library 1.0");
  test::WriteBytes("obsolete.txt", "obsolete");
  test::WriteBytes("config/version.ini", "[URL]\nmainUpdate=" + service::ScrambleAddress(service_.Url("/version.ini")) +
                                             "\nloginURL=" + service::ScrambleAddress("x") +
                                             "\n[UPDATE]\nmarevo=1.0\nlib.txt=1.0\n");
  pid_t running = 0;
  ASSERT_EQ(proc::StartDetached((dir_.path() / "marevo").string(), {"1"}, dir_.path().string(), &running), 0);

  // Release 1.1: the program changes, a file is added, one removed.
  Publish("marevo", StandIn("1.1"));
  Publish("plugin/extra.txt", "extra 1.1");
  fs::permissions(service_.dir() / "release" / "marevo", fs::perms(0755));
  service_.SetData(Release("1.1"));
  ASSERT_EQ(Check(), kUpdateHandOff);
  ASSERT_TRUE(fs::exists(paths::kUpdateIni));

  EXPECT_EQ(RunUpdater(), "1.1\n");
  EXPECT_EQ(proc::FindProcessByPath((dir_.path() / "marevo").string()), 0);
  const std::map<std::string, std::string> installed = {
      {"marevo", StandIn("1.1")}, {"lib.txt", "library 1.0"}, {"plugin/extra.txt", "extra 1.1"}};
  EXPECT_EQ(ProgramFiles(), installed);
  EXPECT_EQ(mv::fs::FileMode("marevo") & 0111, 0111);  // the mode of the program it replaced
  EXPECT_FALSE(fs::exists(paths::kUpdateIni));
  EXPECT_FALSE(fs::exists(paths::kTempVersionIni));
  EXPECT_NE(test::ReadBytes(paths::kVersionIni).find("marevo=1.1"), std::string::npos);

  // Release 1.2 arrives cut off: nothing installed changes, the program still starts.
  SetUpdateState(kUpdateNotFinished);
  Publish("marevo", StandIn("1.2"));
  Publish("plugin/extra.txt", "extra 1.2");
  service_.SetData(Release("1.2", "[misbehave /release/marevo]\ndrop=1\n"));
  test::WriteBytes("obsolete.txt", "obsolete");
  ASSERT_EQ(Check(), kUpdateHandOff);
  EXPECT_EQ(RunUpdater(), "1.1\n");
  auto withObsolete = installed;
  withObsolete["obsolete.txt"] = "obsolete";
  EXPECT_EQ(ProgramFiles(), withObsolete);
  EXPECT_NE(test::ReadBytes(paths::kVersionIni).find("marevo=1.1"), std::string::npos);
  EXPECT_NE(test::ReadBytes(kUpdaterLogName).find("update not installed"), std::string::npos);

  // No loop: nothing is pending any more, and the start after the failure
  // finds the same release without handing it over; it says so once.
  EXPECT_FALSE(fs::exists(paths::kUpdateIni));
  EXPECT_FALSE(fs::exists(paths::kTempVersionIni));
  ASSERT_TRUE(TakeFailedInstallNote());
  EXPECT_FALSE(TakeFailedInstallNote());
  SetUpdateState(kUpdateNotFinished);
  {
    CAutoUpdater updater({service_.Url("/version.ini"), service_.Url(""), service_.Url("/release")});
    updater.SuppressHandOff();
    updater.Start();
    updater.Wait();
  }
  EXPECT_EQ(UpdateState(), kUpdateNothingToDo);
  EXPECT_FALSE(fs::exists(paths::kUpdateIni));
  // A later start tries again; once the release is whole it is installed,
  // and no note of the failure is left.
  service_.SetData(Release("1.2"));
  SetUpdateState(kUpdateNotFinished);
  ASSERT_EQ(Check(), kUpdateHandOff);
  EXPECT_EQ(RunUpdater(), "1.2\n");
  EXPECT_FALSE(fs::exists(paths::kUpdateFailedNote));
}

// The updater replaces nothing while a copy of the program runs, however
// long it runs (no giving up after a while and installing anyway).
TEST_F(UpdateEndToEnd, NeverInstallsUnderARunningProgram) {
  fs::copy_file("/bin/sleep", "marevo");
  test::WriteBytes("lib.txt", "library 1.0");
  test::WriteBytes("config/version.ini", "[URL]\nmainUpdate=" + service::ScrambleAddress(service_.Url("/version.ini")) +
                                             "\nloginURL=" + service::ScrambleAddress("x") +
                                             "\n[UPDATE]\nmarevo=1.0\nlib.txt=1.0\n");
  Publish("marevo", StandIn("1.1"));
  Publish("plugin/extra.txt", "extra 1.1");
  fs::permissions(service_.dir() / "release" / "marevo", fs::perms(0755));
  service_.SetData(Release("1.1"));
  ASSERT_EQ(Check(), kUpdateHandOff);

  pid_t running = 0;
  ASSERT_EQ(proc::StartDetached((dir_.path() / "marevo").string(), {"600"}, dir_.path().string(), &running), 0);
  fs::remove("started.txt");
  ASSERT_EQ(proc::StartDetached(MV_UPDATER_BIN, {kUpdaterArgument}, dir_.path().string()), 0);
  // Longer than any patience the updater might have had.
  std::this_thread::sleep_for(std::chrono::seconds(35));
  EXPECT_FALSE(fs::exists("started.txt"));
  EXPECT_FALSE(fs::exists("plugin/extra.txt"));
  EXPECT_EQ(test::ReadBytes("marevo"), test::ReadBytes("/bin/sleep"));
  EXPECT_NE(test::ReadBytes(kUpdaterLogName).find("waiting for marevo to end"), std::string::npos);

  // The program ends: the update goes in and the new program is started.
  ASSERT_EQ(::kill(running, SIGTERM), 0);
  ASSERT_TRUE(WaitForFile("started.txt", 60));
  EXPECT_EQ(test::ReadBytes("started.txt"), "1.1\n");
  EXPECT_EQ(test::ReadBytes("plugin/extra.txt"), "extra 1.1");
}

TEST(Updater, WithoutItsParameterSaysHowItIsUsed) {
  for (const std::string& args : {std::string(), std::string(" other"), std::string(" ") + kUpdaterArgument + " extra"}) {
    const int status = std::system((std::string(MV_UPDATER_BIN) + args + " 2>/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0) << args;
  }
}

}  // namespace
}  // namespace mv::update
