#pragma once
// A program folder (the current folder of the test) and a marevo-service that
// publishes releases, for the update tests of either system. The program is
// named `program` ("marevo", "marevo.exe"); mvupdate is MV_UPDATER_BIN.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "app/log.h"
#include "app/paths.h"
#include "backend.h"
#include "platform/spawn.h"
#include "test_support.h"
#include "unit/net/service_fixture.h"
#include "update/auto_updater.h"
#include "update/installer.h"

namespace mv::update::test_support {

namespace fs = std::filesystem;

// The program folder's files and what they hold, but for those the update
// itself writes (configuration, logs, the started program's note).
inline std::map<std::string, std::string> ProgramFiles() {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(".")) {
    if (!e.is_regular_file()) continue;
    const std::string name = fs::relative(e.path(), ".").generic_string();
    if (name.rfind("config/", 0) != 0 && name != "err.log" && name != kUpdaterLogName && name != "started.txt")
      out[name] = test::ReadBytes(e.path());
  }
  return out;
}

inline bool WaitForFile(const fs::path& p, int seconds) {
  for (int i = 0; i < seconds * 50 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fs::exists(p);
}

class UpdateFixture : public ::testing::Test {
 protected:
  explicit UpdateFixture(std::string program) : program_(std::move(program)) {}
  static void SetUpTestSuite() { test::EnterPrivateNetwork(); }

  void SetUp() override {
    log::SetLogPath((dir_.path() / "err.log").string());
    log::ResetLog();
    SetUpdateState(kUpdateNotFinished);
  }

  // Release `version`, signed with the test key; `release` adds lines to
  // its section (serial, forgeries).
  std::string Release(const std::string& version, const std::string& misbehave = "",
                      const std::string& release = "") const {
    return "[release]\nfolder=release\nmainUpdate={host}/version.ini\ndownloadURL={host}/release\n"
           "loginURL={host}/windows.php\nsite={host}\nsigning_key=" MV_UPDATE_TEST_KEY "\n" + release +
           "[release.UPDATE]\n" + program_ + "=" + version + "\nlib.txt=1.0\n"
           "[release.ADD]\nplugin/extra.txt=" + version + "\n"
           "[release.DELETE]\nobsolete.txt\n" + misbehave;
  }

  void Publish(const std::string& name, const std::string& bytes) const {
    test::WriteBytes(service_.dir() / "release" / name, bytes);
  }

  int Check() const {
    CAutoUpdater updater({service_.Url("/version.ini"), service_.Url(""), service_.Url("/release")});
    updater.Start();
    updater.Wait();
    return UpdateState();
  }

  // Starts mvupdate as the program does and waits for the program to be
  // started again; what the started program noted.
  std::string RunUpdater() const {
    fs::remove("started.txt");
    EXPECT_EQ(proc::StartDetached(MV_UPDATER_BIN, {kUpdaterArgument}, dir_.path().string()), 0);
    if (!WaitForFile("started.txt", 60)) return "<not started>";
    return test::ReadBytes("started.txt");
  }

  const std::string program_;
  test::TempDir dir_;
  test::ServiceProcess service_{""};
};

}  // namespace mv::update::test_support
