// A published release reaches the program folder: the check writes the
// update list, mvupdate installs it and starts the program again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <unistd.h>
#include <thread>

#include "app/log.h"
#include "app/paths.h"
#include "backend.h"
#include "platform/folders.h"
#include "platform/ini_store.h"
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

// A stand-in for the program: it only notes that it was started (whole, so
// a test that sees the note also sees what it says).
std::string StandIn(const std::string& mark) {
  return "#!/bin/sh\necho " + mark + " > started.tmp && mv started.tmp started.txt\n";
}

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

// Every file of the program folder with its bytes (folders as such), but
// for the logs and the started program's note.
std::map<std::string, std::string> WholeFolder() {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(".")) {
    const std::string name = fs::relative(e.path(), ".").generic_string();
    if (name == "err.log" || name == kUpdaterLogName || name == "started.txt") continue;
    out[name] = e.is_directory() ? "<folder>" : test::ReadBytes(e.path());
  }
  return out;
}

// An installed program folder at version 1.0, whose program notes its start.
void InstallVersionOne(const std::string& versionAddress) {
  test::WriteBytes("marevo", StandIn("1.0"));
  fs::permissions("marevo", fs::perms(0755));
  test::WriteBytes("lib.txt", "library 1.0");
  test::WriteBytes("obsolete.txt", "obsolete");
  test::WriteBytes(paths::kConfigIni, "[Setting]\nreq_timeout=20\n");
  test::WriteBytes("config/version.ini", "[URL]\nmainUpdate=" + service::ScrambleAddress(versionAddress) +
                                             "\nloginURL=" + service::ScrambleAddress("x") +
                                             "\n[UPDATE]\nmarevo=1.0\nlib.txt=1.0\n");
}

// A forged release changes no byte of the program folder: the check refuses
// the unproven version files, mvupdate the files whose hash is not the
// published one. The updater leaves only its lock file and the note that
// the install failed.
TEST_F(UpdateEndToEnd, ForgedReleasesChangeNoByteOfTheFolder) {
  struct Case {
    std::string name;
    std::string forgery;
    int outcome;
  };
  const Case cases[] = {
      {"unsigned", "unsigned=1\n", kUpdateCheckFailed},
      {"wrong key", "wrong_key=1\n", kUpdateCheckFailed},
      {"one byte changed", "tamper=1\n", kUpdateCheckFailed},
      {"lower serial", "serial=4\n", kUpdateCheckFailed},
      {"files not the published ones", "serial=6\nbad_hash=1\n", kUpdateHandOff},
  };
  Publish("marevo", StandIn("1.1"));
  Publish("plugin/extra.txt", "extra 1.1");
  InstallVersionOne(service_.Url("/version.ini"));
  const std::string settings = "[Setting]\nreq_timeout=20\nupdate_serial=5\n";
  test::WriteBytes(paths::kConfigIni, settings);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.SetData(Release("1.1", "", c.forgery));
    SetUpdateState(kUpdateNotFinished);
    auto before = WholeFolder();
    ASSERT_EQ(Check(), c.outcome);
    if (c.outcome == kUpdateHandOff) {
      EXPECT_EQ(RunUpdater(), "1.0\n");
      EXPECT_NE(test::ReadBytes(kUpdaterLogName).find("SHA256 mismatch"), std::string::npos);
      EXPECT_TRUE(TakeFailedInstallNote());
      // The serial of the genuine (if badly listed) publication is remembered.
      EXPECT_NE(test::ReadBytes(paths::kConfigIni).find("update_serial=6"), std::string::npos);
      test::WriteBytes(paths::kConfigIni, settings);
      before["config/update.lock"] = "";
      // The version file itself is genuine: its addresses are taken as on
      // every start, its file list is not.
      EXPECT_EQ(ini::ReadSection(paths::kVersionIni, "UPDATE"), (std::vector<std::string>{"marevo=1.0", "lib.txt=1.0"}));
      before[paths::kVersionIni] = test::ReadBytes(paths::kVersionIni);
    }
    EXPECT_EQ(WholeFolder(), before);
  }
}

// A second start while the updater waits for the program, or installs:
// the update is under way, nothing of its is touched.
TEST_F(UpdateEndToEnd, ASecondStartDuringAnInstallLeavesItAlone) {
  Publish("marevo", StandIn("1.1"));
  Publish("plugin/extra.txt", "extra 1.1");
  fs::permissions(service_.dir() / "release" / "marevo", fs::perms(0755));
  service_.SetData(Release("1.1"));
  InstallVersionOne(service_.Url("/version.ini"));
  fs::copy_file("/bin/sleep", "marevo", fs::copy_options::overwrite_existing);
  ASSERT_EQ(Check(), kUpdateHandOff);
  EXPECT_FALSE(UpdateInProgress());

  pid_t running = 0;
  ASSERT_EQ(proc::StartDetached((dir_.path() / "marevo").string(), {"600"}, dir_.path().string(), &running), 0);
  ASSERT_EQ(proc::StartDetached(MV_UPDATER_BIN, {kUpdaterArgument}, dir_.path().string()), 0);
  for (int i = 0; i < 500 && test::ReadBytes(kUpdaterLogName).find("waiting for marevo") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto pending = WholeFolder();
  EXPECT_TRUE(UpdateInProgress());
  EXPECT_EQ(RecoverInterruptedInstall(), Recovery::kBusy);
  // A check of this start that fails removes nothing the updater needs.
  service_.SetData(Release("1.1", "[misbehave /version.ini]\nstatus=500\n"));
  SetUpdateState(kUpdateNotFinished);
  EXPECT_EQ(Check(), kUpdateCheckFailed);
  EXPECT_EQ(WholeFolder(), pending);

  service_.SetData(Release("1.1"));
  ASSERT_EQ(::kill(running, SIGTERM), 0);
  ASSERT_TRUE(WaitForFile("started.txt", 60));
  EXPECT_EQ(test::ReadBytes("started.txt"), "1.1\n");
  EXPECT_EQ(test::ReadBytes("plugin/extra.txt"), "extra 1.1");
  EXPECT_FALSE(UpdateInProgress());
}

// The updater killed after each step of its install: the next start of the
// program rolls the install back or finishes it, so the folder holds one
// whole version, and the updater then brings the new one in.
TEST_F(UpdateEndToEnd, KilledAtEachStepThenStartedAgainLeavesOneWholeVersion) {
  Publish("marevo", StandIn("1.1"));
  Publish("plugin/extra.txt", "extra 1.1");
  fs::permissions(service_.dir() / "release" / "marevo", fs::perms(0755));
  service_.SetData(Release("1.1"));
  InstallVersionOne(service_.Url("/version.ini"));
  const std::map<std::string, std::string> oldFiles = {
      {"marevo", StandIn("1.0")}, {"lib.txt", "library 1.0"}, {"obsolete.txt", "obsolete"}};
  const std::map<std::string, std::string> newFiles = {
      {"marevo", StandIn("1.1")}, {"lib.txt", "library 1.0"}, {"plugin/extra.txt", "extra 1.1"}};
  ASSERT_EQ(Check(), kUpdateHandOff);
  const std::string oldVersion = test::ReadBytes(paths::kVersionIni);
  const std::string newVersion = test::ReadBytes(paths::kTempVersionIni);
  const auto handedOver = WholeFolder();
  const std::string notes = (dir_.path().parent_path() / ("steps-" + dir_.path().filename().string())).string();

  int steps = 0;
  for (int killAt = 1;; ++killAt) {
    SCOPED_TRACE("killed after step " + std::to_string(killAt));
    // The folder as the program left it at the hand-off.
    for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
    for (const auto& [name, bytes] : handedOver) {
      if (bytes == "<folder>") fs::create_directories(name);
      else test::WriteBytes(name, bytes);
    }
    fs::permissions("marevo", fs::perms(0755));
    fs::remove(notes);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(MV_STEP_KILLER_BIN, MV_STEP_KILLER_BIN, std::to_string(killAt).c_str(), notes.c_str(), nullptr);
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (!WIFSIGNALED(status)) {
      // It ran to its end (and started the program): every step has been
      // cut once.
      EXPECT_EQ(steps, 10) << test::ReadBytes(notes);
      ASSERT_TRUE(WaitForFile("started.txt", 60));
      EXPECT_EQ(ProgramFiles(), newFiles);
      break;
    }
    ASSERT_EQ(WTERMSIG(status), SIGKILL);
    steps = killAt;
    // The program starts again.
    const Recovery r = RecoverInterruptedInstall();
    EXPECT_NE(r, Recovery::kFailed);
    EXPECT_NE(r, Recovery::kBusy);
    EXPECT_FALSE(fs::exists(kUpdateJournal));
    for (const auto& name : mv::fs::ListDirectory(paths::kConfigDir))
      EXPECT_EQ(name.rfind("update-", 0) == 0 && name != "update.ini" && name != "update.lock", false) << name;
    const auto files = ProgramFiles();
    const std::string version = test::ReadBytes(paths::kVersionIni);
    if (files == oldFiles) {
      EXPECT_EQ(version, oldVersion);
      EXPECT_FALSE(fs::exists("plugin"));
      // Still handed over: the updater brings the new version in.
      EXPECT_EQ(RunUpdater(), "1.1\n");
    } else {
      EXPECT_EQ(files, newFiles);
      EXPECT_EQ(version, newVersion);
      EXPECT_FALSE(fs::exists(paths::kUpdateIni));
    }
    EXPECT_EQ(ProgramFiles(), newFiles);
    EXPECT_EQ(test::ReadBytes(paths::kVersionIni), newVersion);
    EXPECT_FALSE(fs::exists(paths::kUpdateFailedNote));
  }
  fs::remove(notes);
}

// A copy that belongs to someone else (here: root runs a user's copy) checks
// as always, but only announces the new version: nothing is downloaded or
// started, and no byte of the folder changes but the check's own lists.
TEST_F(UpdateEndToEnd, ACopyOfAnotherUserOnlyAnnounces) {
  Publish("marevo", StandIn("1.1"));
  Publish("plugin/extra.txt", "extra 1.1");
  Publish("mvupdate", "new updater");
  service_.SetData(Release("1.1", "[release.UPDATE]\nmvupdate=2\n"));
  InstallVersionOne(service_.Url("/version.ini"));
  test::WriteBytes("config/version.ini", test::ReadBytes("config/version.ini") + "mvupdate=1\n");
  test::WriteBytes("mvupdate", "old updater");
  ASSERT_EQ(::chown(".", 65534, 65534), 0);
  const auto before = WholeFolder();
  CAutoUpdater updater({service_.Url("/version.ini"), service_.Url(""), service_.Url("/release")});
  EXPECT_FALSE(updater.InstallAllowed());
  updater.Start();
  updater.Wait();
  EXPECT_EQ(UpdateState(), kUpdateNothingToDo);
  EXPECT_TRUE(updater.NewerVersionAnnounced());
  EXPECT_EQ(updater.DownloadAddress(), service_.Url("/release"));
  for (const auto& r : service_.Requests()) EXPECT_EQ(test::JsonField(r, "path").rfind("/release", 0), std::string::npos);
  auto after = WholeFolder();
  // The URL section follows the proven newest file, as on every start.
  EXPECT_NE(after["config/version.ini"], before.at("config/version.ini"));
  after["config/version.ini"] = before.at("config/version.ini");
  after["config/config.ini"] = before.at("config/config.ini");  // the accepted serial
  EXPECT_EQ(after, before);
  ASSERT_EQ(::chown(".", 0, 0), 0);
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
