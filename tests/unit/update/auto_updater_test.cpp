// The update check against a real marevo-service publishing releases.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/log.h"
#include "app/paths.h"
#include "app/scramble.h"
#include "backend.h"
#include "platform/ini_store.h"
#include "platform/staged_file.h"
#include "test_support.h"
#include "unit/net/service_fixture.h"
#include "update/auto_updater.h"

namespace mv::update {
namespace {

namespace fs = std::filesystem;
using service::ScrambleAddress;

struct Release {
  std::string update = {};  // lines of [release.UPDATE]
  std::string add = {};
  std::string del = {};
  std::string url = "mainUpdate={host}/v2/version.ini\ndownloadURL={host}/release\n"
                    "loginURL={host}/windows.php;{host}/b/windows.php\nsite={host}/new-site\n";
  std::string misbehave = {};
};

std::string DataText(const Release& r) {
  return "[release]\nfolder=release\n" + r.url + "[release.UPDATE]\n" + r.update + "[release.ADD]\n" + r.add +
         "[release.DELETE]\n" + r.del + r.misbehave;
}

class UpdateCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::EnterPrivateNetwork(); }

  void SetUp() override {
    fs::create_directory("config");
    log::SetLogPath((dir_.path() / "err.log").string());
    log::ResetLog();
    SetUpdateState(kUpdateNotFinished);
    ClearPublishedLoginAddresses();
    fs::create_directories(service_.dir() / "release");
  }

  std::string Host() const { return service_.Url(""); }

  BuiltInUpdateAddresses BuiltIn() const { return {service_.Url("/version.ini"), Host(), service_.Url("/release")}; }

  // The installed version file, addresses stored as the service would.
  void WriteCurrent(const std::string& updateLines, const std::string& mainUpdate = "") const {
    test::WriteBytes("config/version.ini",
                     "[URL]\nmainUpdate=" + ScrambleAddress(mainUpdate.empty() ? service_.Url("/v2/version.ini") : mainUpdate) +
                         "\nloginURL=" + ScrambleAddress("local/windows.php") + "\nsite=" + ScrambleAddress("old-site") +
                         "\n[UPDATE]\n" + updateLines);
  }

  void Publish(const std::string& name, const std::string& bytes) const {
    test::WriteBytes(service_.dir() / "release" / name, bytes);
  }

  int RunCheck() const {
    CAutoUpdater updater(BuiltIn());
    updater.Start();
    updater.Wait();
    return UpdateState();
  }

  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : service_.Requests()) out.push_back(test::JsonField(r, "path"));
    return out;
  }

  std::vector<std::string> LogLines() const { return test::LogLines(dir_.path() / "err.log"); }

  std::string Stored(const std::string& file, const std::string& key) const {
    return DescrambleAddress(ini::ReadString(file, "URL", key, ""));
  }

  test::TempDir dir_;
  test::ServiceProcess service_{""};
};

TEST_F(UpdateCheck, FirstStartFetchesTheVersionFileFromTheBareHost) {
  service_.SetData(DataText({.update = "marevo=1.0\n", .misbehave = "[misbehave /version.ini]\nstatus=404\n"}));
  EXPECT_EQ(RunCheck(), kUpdateNothingToDo);
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/version.ini", "/", "/v2/version.ini"}));
  // The log names the address list up to its first ".".
  EXPECT_EQ(LogLines(), std::vector<std::string>(3, "下载version 127"));
  EXPECT_EQ(Stored(paths::kVersionIni, "site"), Host() + "/new-site");
  EXPECT_FALSE(fs::exists(paths::kTempVersionIni));
  EXPECT_FALSE(fs::exists(paths::kUpdateIni));
}

TEST_F(UpdateCheck, NoVersionFileAnywhere) {
  Release r;
  r.url += "version_missing=1\n";
  service_.SetData(DataText(r));
  EXPECT_EQ(RunCheck(), kUpdateNoVersionFile);
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/version.ini", "/"}));
  for (const char* f : {paths::kVersionIni, paths::kTempVersionIni, paths::kUpdateIni}) EXPECT_FALSE(fs::exists(f)) << f;
}

TEST_F(UpdateCheck, AddressListWithEmptyItems) {
  service_.SetData(DataText({.update = "", .misbehave = "[misbehave /bad/version.ini]\nstatus=500\n"}));
  const std::string list = ";" + service_.Url("/bad/version.ini") + ";;" + service_.Url("/v2/version.ini") + ";";
  WriteCurrent("", list);
  EXPECT_EQ(RunCheck(), kUpdateNothingToDo);
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/bad/version.ini", "/v2/version.ini"}));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"下载version ;127", "下载version ;127"}));
}

TEST_F(UpdateCheck, UpToDatePublishesAddressesAndTakesTheNewUrlSection) {
  test::WriteBytes("data.bin", "x");
  service_.SetData(DataText({.update = "marevo=1.0\ndata.bin=2\n"}));
  WriteCurrent("marevo=1.0\ndata.bin=2\n");
  EXPECT_EQ(RunCheck(), kUpdateNothingToDo);
  EXPECT_EQ(CurrentLoginAddresses(), "local/windows.php");
  EXPECT_EQ(CurrentLoginAddressesStored(), ScrambleAddress("local/windows.php"));
  EXPECT_EQ(NewLoginAddresses(), Host() + "/windows.php;" + Host() + "/b/windows.php");
  EXPECT_EQ(NewLoginAddressesStored(), ScrambleAddress(NewLoginAddresses()));
  // The URL section follows the newest file; the file list stays.
  EXPECT_EQ(Stored(paths::kVersionIni, "site"), Host() + "/new-site");
  EXPECT_EQ(Stored(paths::kVersionIni, "downloadURL"), Host() + "/release");
  EXPECT_EQ(ini::ReadSection(paths::kVersionIni, "UPDATE"), (std::vector<std::string>{"marevo=1.0", "data.bin=2"}));
  EXPECT_FALSE(fs::exists(paths::kTempVersionIni));
  EXPECT_FALSE(fs::exists(paths::kUpdateIni));
}

TEST_F(UpdateCheck, ChangedAndMissingFilesAreHandedOver) {
  for (const char* f : {"marevo", "data.bin", "extra.txt", "mvupdate"}) test::WriteBytes(f, "old");
  Publish("mvupdate", "new updater");
  service_.SetData(DataText({.update = "marevo=1.1\ndata.bin=1\nextra.txt=2\nmissing.txt=1\ndup=1\ndup=2\n"
                                       "same.txt=1.0\nmvupdate=1.1\n"}));
  test::WriteBytes("same.txt", "s");
  WriteCurrent("marevo=1.0\ndata.bin=1\nmissing.txt=1\nsame.txt=1.00\nmvupdate=1.0\n");
  EXPECT_EQ(RunCheck(), kUpdateHandOff);
  // Sorted by name; the updater is fetched at once, never listed.
  EXPECT_EQ(test::ReadBytes(paths::kUpdateIni),
            "[URL]\ndownloadURL=" + ScrambleAddress(Host() + "/release") +
                "\n[UPDATE]\ndup=1\nmarevo=1.1\nmissing.txt=1\nsame.txt=1.0\n");
  EXPECT_EQ(test::ReadBytes("mvupdate"), "new updater");
  EXPECT_TRUE(fs::exists(paths::kTempVersionIni));
  EXPECT_EQ(ini::ReadSection(paths::kVersionIni, "UPDATE").front(), "marevo=1.0");
  const auto lines = LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "1.0!=1.1"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "1.00!=1.0"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "下载文件 127"), lines.end());
}

TEST_F(UpdateCheck, AddOrDeleteAloneHandsOver) {
  struct Case {
    Release release;
    std::string section;
  };
  const Case cases[] = {{{.add = "plugin.so=1\n"}, "[ADD]\nplugin.so=1\n"},
                        {{.del = "old.txt\n"}, "[DELETE]\nold.txt\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    SetUpdateState(kUpdateNotFinished);
    WriteCurrent("");
    service_.SetData(DataText(c.release));
    EXPECT_EQ(RunCheck(), kUpdateHandOff);
    EXPECT_EQ(test::ReadBytes(paths::kUpdateIni),
              "[URL]\ndownloadURL=" + ScrambleAddress(Host() + "/release") + "\n[UPDATE]\n" + c.section);
  }
}

TEST_F(UpdateCheck, ChangedUpdaterAloneIsRefreshedAndTheNewestFileBecomesCurrent) {
  test::WriteBytes("mvupdate", "old updater");
  fs::permissions("mvupdate", fs::perms(0755));
  Publish("mvupdate", "new updater");
  service_.SetData(DataText({.update = "mvupdate=1.1\n"}));
  WriteCurrent("mvupdate=1.0\n");
  EXPECT_EQ(RunCheck(), kUpdateNothingToDo);
  EXPECT_EQ(test::ReadBytes("mvupdate"), "new updater");
  EXPECT_EQ(mv::fs::FileMode("mvupdate"), 0755);
  EXPECT_EQ(ini::ReadSection(paths::kVersionIni, "UPDATE"), std::vector<std::string>{"mvupdate=1.1"});
  EXPECT_FALSE(fs::exists(paths::kTempVersionIni));
  EXPECT_FALSE(fs::exists(paths::kUpdateIni));
}

TEST_F(UpdateCheck, MissingUpdaterIsFetchedStartable) {
  Publish("mvupdate", "updater");
  service_.SetData(DataText({.update = "mvupdate=1.1\n"}));
  WriteCurrent("");
  EXPECT_EQ(RunCheck(), kUpdateNothingToDo);
  EXPECT_EQ(test::ReadBytes("mvupdate"), "updater");
  EXPECT_EQ(mv::fs::FileMode("mvupdate") & 0111, 0111);
}

TEST_F(UpdateCheck, FailedUpdaterDownloadKeepsTheCurrentVersionFile) {
  test::WriteBytes("mvupdate", "old updater");
  service_.SetData(DataText({.update = "mvupdate=1.1\n", .misbehave = "[misbehave /release/mvupdate]\nstatus=500\n"}));
  WriteCurrent("mvupdate=1.0\n");
  EXPECT_EQ(RunCheck(), kUpdateNothingToDo);
  // Tried twice, then left for the next start.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/v2/version.ini", "/release/mvupdate", "/release/mvupdate"}));
  EXPECT_EQ(test::ReadBytes("mvupdate"), "old updater");
  EXPECT_EQ(ini::ReadSection(paths::kVersionIni, "UPDATE"), std::vector<std::string>{"mvupdate=1.0"});
  EXPECT_FALSE(fs::exists(paths::kTempVersionIni));
  EXPECT_FALSE(fs::exists(paths::kUpdateIni));
}

TEST_F(UpdateCheck, CheckFailures) {
  struct Case {
    std::string name;
    Release release;
    std::string current;
  };
  Release noDownload;
  noDownload.url = "mainUpdate={host}/v2/version.ini\nloginURL={host}/windows.php\nsite={host}/new-site\n";
  Release unreachable;
  unreachable.misbehave = "[misbehave /v2/version.ini]\nstatus=500\n";
  const Case cases[] = {
      {"newest file without downloadURL", noDownload, "[URL]\nmainUpdate=" + ScrambleAddress(service_.Url("/v2/version.ini")) +
                                                          "\nloginURL=" + ScrambleAddress("l") + "\n"},
      {"newest file not reachable", unreachable, "[URL]\nmainUpdate=" + ScrambleAddress(service_.Url("/v2/version.ini")) +
                                                     "\nloginURL=" + ScrambleAddress("l") + "\n"},
      {"current file without loginURL", Release{}, "[URL]\nmainUpdate=" + ScrambleAddress(service_.Url("/v2/version.ini")) + "\n"},
      {"current file with the not-found mark", Release{}, "[URL]\nmainUpdate=未找到\nloginURL=x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpdateState(kUpdateNotFinished);
    service_.SetData(DataText(c.release));
    test::WriteBytes(paths::kVersionIni, c.current);
    test::WriteBytes(paths::kUpdateIni, "stale");
    EXPECT_EQ(RunCheck(), kUpdateCheckFailed);
    EXPECT_FALSE(fs::exists(paths::kTempVersionIni));
    EXPECT_FALSE(fs::exists(paths::kUpdateIni));
    EXPECT_TRUE(fs::exists(paths::kVersionIni));
  }
  // The current copy's addresses already follow the newest file.
  service_.SetData(DataText(noDownload));
  test::WriteBytes(paths::kVersionIni, cases[0].current);
  EXPECT_EQ(RunCheck(), kUpdateCheckFailed);
  EXPECT_EQ(Stored(paths::kVersionIni, "site"), Host() + "/new-site");
}

TEST_F(UpdateCheck, CompletionCanBePolledAndWaitedFor) {
  Release slow;
  slow.misbehave = "[misbehave /v2/version.ini]\ndelay_ms=300\n";
  service_.SetData(DataText(slow));
  WriteCurrent("");
  CAutoUpdater updater(BuiltIn());
  EXPECT_FALSE(updater.Finished());
  updater.Start();
  updater.Start();  // one check per object
  EXPECT_FALSE(updater.Finished());
  EXPECT_EQ(UpdateState(), kUpdateNotFinished);
  EXPECT_TRUE(updater.WaitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(updater.Finished());
  EXPECT_EQ(UpdateState(), kUpdateNothingToDo);
  EXPECT_EQ(service_.Requests().size(), 1u);
}

// The dialog that started the check goes away (Cancel, or the end of the
// program): the check stops at once, even with its request stalled, and
// leaves no list for the updater.
TEST_F(UpdateCheck, DestroyingCancelsAStalledCheck) {
  test::WriteBytes("config/config.ini", "[Setting]\nreq_timeout=60\n");
  Release stalled;
  stalled.update = "marevo=2.0\n";
  stalled.misbehave = "[misbehave /v2/version.ini]\ndelay_ms=60000\n";
  service_.SetData(DataText(stalled));
  WriteCurrent("marevo=1.0\n");
  const auto start = std::chrono::steady_clock::now();
  {
    CAutoUpdater updater(BuiltIn());
    updater.Start();
    // Well into the request.
    while (service_.Requests().empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(1))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // The server would answer after 60 s, and so would the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(UpdateState(), kUpdateCheckFailed);
  EXPECT_FALSE(fs::exists(paths::kUpdateIni));
  EXPECT_FALSE(fs::exists(paths::kTempVersionIni));
}

// After a failed install the same release is found again, but not handed
// over: the lists go and the user can log in.
TEST_F(UpdateCheck, SuppressedHandOffEndsAsNothingToDo) {
  test::WriteBytes("marevo", "old");
  service_.SetData(DataText({.update = "marevo=1.1\n"}));
  WriteCurrent("marevo=1.0\n");
  CAutoUpdater updater(BuiltIn());
  updater.SuppressHandOff();
  updater.Start();
  updater.Wait();
  EXPECT_EQ(UpdateState(), kUpdateNothingToDo);
  EXPECT_FALSE(fs::exists(paths::kUpdateIni));
  EXPECT_FALSE(fs::exists(paths::kTempVersionIni));
  EXPECT_EQ(NewLoginAddresses(), Host() + "/windows.php;" + Host() + "/b/windows.php");
  EXPECT_EQ(RunCheck(), kUpdateHandOff);  // the next start tries again
}

}  // namespace
}  // namespace mv::update
