// The update check against a real marevo-service publishing releases.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "app/log.h"
#include "app/paths.h"
#include "app/scramble.h"
#include "app/settings.h"
#include "backend.h"
#include "platform/folders.h"
#include "platform/ini_store.h"
#include "platform/staged_file.h"
#include "test_support.h"
#include "unit/net/service_fixture.h"
#include "update/auto_updater.h"
#include "update/installer.h"

namespace mv::update {
namespace {

namespace fs = std::filesystem;
using service::ScrambleAddress;

// Builds the data text the test service publishes; {host} becomes the service's own address, as
// the expected values show. Extra keys appended to url land in [release] and change how the
// service answers. misbehave adds sections that give a path a status or a delay.
struct Release {
  std::string update = {};  // lines of [release.UPDATE]
  std::string add = {};
  std::string del = {};
  std::string url = "mainUpdate={host}/v2/version.ini\ndownloadURL={host}/release\n"
                    "loginURL={host}/windows.php;{host}/b/windows.php\nsite={host}/new-site\n";
  std::string misbehave = {};
};

// MV_UPDATE_TEST_KEY is pasted into the first literal, so it must expand to a string literal. The
// sections come in a fixed order: [release], UPDATE, ADD, DELETE, then any misbehave sections.
std::string DataText(const Release& r) {
  return "[release]\nfolder=release\nsigning_key=" MV_UPDATE_TEST_KEY "\n" + r.url + "[release.UPDATE]\n" + r.update + "[release.ADD]\n" + r.add +
         "[release.DELETE]\n" + r.del + r.misbehave;
}

class UpdateCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::EnterPrivateNetwork(); }

  void SetUp() override {
    // Paths such as config/version.ini are relative to the current directory, which these tests
    // treat as the program folder.
    fs::create_directory("config");
    log::SetLogPath((dir_.path() / "err.log").string());
    log::ResetLog();
    // Update state and published login addresses are shared between checks, so each test starts
    // from not finished and with no addresses.
    SetUpdateState(kUpdateNotFinished);
    ClearPublishedLoginAddresses();
    fs::create_directories(service_.dir() / "release");
  }

  std::string Host() const { return service_.Url(""); }

  // The built-in fallbacks are the service's /version.ini, the bare host and its release folder.
  BuiltInUpdateAddresses BuiltIn() const { return {service_.Url("/version.ini"), Host(), service_.Url("/release")}; }

  // The installed version file, addresses stored as the service would.
  void WriteCurrent(const std::string& updateLines, const std::string& mainUpdate = "") const {
    // mainUpdate defaults to the service's /v2/version.ini. The login and site values are fixed
    // old ones, so a test can tell whether the newest file replaced them. All addresses are stored
    // scrambled, as the service would store them.
    test::WriteBytes("config/version.ini",
                     "[URL]\nmainUpdate=" + ScrambleAddress(mainUpdate.empty() ? service_.Url("/v2/version.ini") : mainUpdate) +
                         "\nloginURL=" + ScrambleAddress("local/windows.php") + "\nsite=" + ScrambleAddress("old-site") +
                         "\n[UPDATE]\n" + updateLines);
  }

  void Publish(const std::string& name, const std::string& bytes) const {
    test::WriteBytes(service_.dir() / "release" / name, bytes);
  }

  // Runs one whole check on a fresh updater and returns the shared state it left.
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

  // Reads a [URL] value and descrambles it, so tests compare plain addresses.
  std::string Stored(const std::string& file, const std::string& key) const {
    return DescrambleAddress(ini::ReadString(file, "URL", key, ""));
  }

  test::TempDir dir_;
  test::ServiceProcess service_{""};
};

// The first fetch gets 404, the bare host serves a file whose signature is fetched too, and then
// the mainUpdate it names is fetched with its signature. That makes three fetch attempts and three
// log lines. With a 127.x host the list up to its first "." is "127".
TEST_F(UpdateCheck, FirstStartFetchesTheVersionFileFromTheBareHost) {
  service_.SetData(DataText({.update = "marevo=1.0\n", .misbehave = "[misbehave /version.ini]\nstatus=404\n"}));
  EXPECT_EQ(RunCheck(), kUpdateNothingToDo);
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/version.ini", "/", "/.sig", "/v2/version.ini", "/v2/version.ini.sig"}));
  // The log names the address list up to its first ".".
  EXPECT_EQ(LogLines(), std::vector<std::string>(3, "下载version 127"));
  EXPECT_EQ(Stored(paths::kVersionIni, "site"), Host() + "/new-site");
  EXPECT_FALSE(fs::exists(paths::kTempVersionIni));
  EXPECT_FALSE(fs::exists(paths::kUpdateIni));
}

// With version_missing, neither built-in address gives a file, /v2 is never tried and nothing is
// written.
TEST_F(UpdateCheck, NoVersionFileAnywhere) {
  Release r;
  r.url += "version_missing=1\n";
  service_.SetData(DataText(r));
  EXPECT_EQ(RunCheck(), kUpdateNoVersionFile);
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/version.ini", "/"}));
  for (const char* f : {paths::kVersionIni, paths::kTempVersionIni, paths::kUpdateIni}) EXPECT_FALSE(fs::exists(f)) << f;
}

// Empty items in the list are skipped. The 500 address is tried, then the next non-empty one. Each
// attempt logs ";127" because the list begins with ";".
TEST_F(UpdateCheck, AddressListWithEmptyItems) {
  service_.SetData(DataText({.update = "", .misbehave = "[misbehave /bad/version.ini]\nstatus=500\n"}));
  const std::string list = ";" + service_.Url("/bad/version.ini") + ";;" + service_.Url("/v2/version.ini") + ";";
  WriteCurrent("", list);
  EXPECT_EQ(RunCheck(), kUpdateNothingToDo);
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/bad/version.ini", "/v2/version.ini", "/v2/version.ini.sig"}));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"下载version ;127", "下载version ;127"}));
}

// Even with nothing to install, the check publishes the current login addresses (from the stored
// file) and the new ones (from the newest file), each plain and scrambled.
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

// Versions compare as text, so 1.00 and 1.0 differ. A file whose version matches but which is
// missing on disk is listed, and of two dup entries only the first is kept. A matching data.bin,
// and extra.txt (absent from the current list), are not listed. The temp version file stays for
// the updater, and the current UPDATE section is left as it was.
TEST_F(UpdateCheck, ChangedAndMissingFilesAreHandedOver) {
  for (const char* f : {"marevo", "data.bin", "extra.txt", "mvupdate"}) test::WriteBytes(f, "old");
  Publish("mvupdate", "new updater");
  for (const char* f : {"marevo", "data.bin", "extra.txt", "missing.txt", "dup", "same.txt"}) Publish(f, "new");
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

// An ADD or DELETE entry alone is enough to hand off. The list then holds an empty [UPDATE] header
// followed by that section.
TEST_F(UpdateCheck, AddOrDeleteAloneHandsOver) {
  struct Case {
    Release release;
    std::string section;
  };
  const Case cases[] = {{{.add = "plugin.so=1\n"}, "[ADD]\nplugin.so=1\n"},
                        {{.del = "old.txt\n"}, "[DELETE]\nold.txt\n"}};
  Publish("plugin.so", "plugin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    // The state is shared, so each case starts again from not finished.
    SetUpdateState(kUpdateNotFinished);
    WriteCurrent("");
    service_.SetData(DataText(c.release));
    EXPECT_EQ(RunCheck(), kUpdateHandOff);
    EXPECT_EQ(test::ReadBytes(paths::kUpdateIni),
              "[URL]\ndownloadURL=" + ScrambleAddress(Host() + "/release") + "\n[UPDATE]\n" + c.section);
  }
}

// Only the updater changed, so it is replaced in place with its 0755 mode kept, there is no
// hand-off, and the newest UPDATE section becomes current.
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
  // All three execute bits must be set, whatever the rest of the mode.
  EXPECT_EQ(mv::fs::FileMode("mvupdate") & 0111, 0111);
}

// The updater download fails twice and the check gives up on it: the old updater, the current list
// and the folder stay as they were.
TEST_F(UpdateCheck, FailedUpdaterDownloadKeepsTheCurrentVersionFile) {
  test::WriteBytes("mvupdate", "old updater");
  service_.SetData(DataText({.update = "mvupdate=1.1\n", .misbehave = "[misbehave /release/mvupdate]\nstatus=500\n"}));
  WriteCurrent("mvupdate=1.0\n");
  EXPECT_EQ(RunCheck(), kUpdateNothingToDo);
  // Tried twice, then left for the next start.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/v2/version.ini", "/v2/version.ini.sig", "/release/mvupdate",
                                               "/release/mvupdate"}));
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
    // If proven is true, the temp copy of the newest file was replaced and then removed. Otherwise
    // the pre-existing "pending" lists must survive untouched.
    bool proven;  // the newest file was fetched and proven before the failure
  };
  Release noDownload;
  noDownload.url = "mainUpdate={host}/v2/version.ini\nloginURL={host}/windows.php\nsite={host}/new-site\n";
  Release unreachable;
  unreachable.misbehave = "[misbehave /v2/version.ini]\nstatus=500\n";
  const std::string current =
      "[URL]\nmainUpdate=" + ScrambleAddress(service_.Url("/v2/version.ini")) + "\nloginURL=" + ScrambleAddress("l") + "\n";
  const Case cases[] = {
      {"newest file without downloadURL", noDownload, current, true},
      {"newest file not reachable", unreachable, current, false},
      {"current file without loginURL", Release{}, "[URL]\nmainUpdate=" + ScrambleAddress(service_.Url("/v2/version.ini")) + "\n", false},
      {"current file with the not-found mark", Release{}, "[URL]\nmainUpdate=未找到\nloginURL=x\n", false},
      {"listed file without a published hash", Release{.update = "nohash.bin=2\n"}, current, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpdateState(kUpdateNotFinished);
    service_.SetData(DataText(c.release));
    // Each case sets its own current version file. That file must always survive a failed check.
    test::WriteBytes(paths::kVersionIni, c.current);
    // Lists this check did not write may be a running updater's: they stay.
    test::WriteBytes(paths::kUpdateIni, "pending");
    test::WriteBytes(paths::kTempVersionIni, "pending");
    EXPECT_EQ(RunCheck(), kUpdateCheckFailed);
    if (c.proven) {
      EXPECT_FALSE(fs::exists(paths::kTempVersionIni));
    } else {
      EXPECT_EQ(test::ReadBytes(paths::kTempVersionIni), "pending");
      EXPECT_EQ(test::ReadBytes(paths::kUpdateIni), "pending");
    }
    EXPECT_TRUE(fs::exists(paths::kVersionIni));
    // The lists are removed so each case starts without them.
    fs::remove(paths::kUpdateIni);
    fs::remove(paths::kTempVersionIni);
  }
  // Once proven, the current copy's addresses follow the newest file even
  // when the check fails after that.
  service_.SetData(DataText(noDownload));
  test::WriteBytes(paths::kVersionIni, current);
  EXPECT_EQ(RunCheck(), kUpdateCheckFailed);
  EXPECT_EQ(Stored(paths::kVersionIni, "site"), Host() + "/new-site");
}

// Every file of the program folder with its bytes, but for the error log.
std::map<std::string, std::string> FolderBytes() {
  std::map<std::string, std::string> out;
  // Folders are mapped to "<folder>", so a new empty folder also counts as a change.
  for (const auto& e : fs::recursive_directory_iterator(".")) {
    const std::string name = fs::relative(e.path(), ".").generic_string();
    if (name != "err.log") out[name] = e.is_regular_file() ? test::ReadBytes(e.path()) : "<folder>";
  }
  return out;
}

// A version file that is not proven is used for nothing: the check fails
// as for an unreachable file, says why in the log, and every byte of the
// folder stays as it was (the addresses of [URL] included).
TEST_F(UpdateCheck, ForgedVersionFilesChangeNothing) {
  struct Case {
    std::string name;
    std::string release;  // lines of [release]
    std::string logged;
  };
  // Each key makes the service serve an unproven or stale file. The serial cases compare against
  // update_serial=5 from config.ini, so 4 is below it and "4x" is no number.
  const Case cases[] = {
      {"unsigned", "unsigned=1\n", "version file refused: no signature"},
      {"wrong key", "wrong_key=1\n", "version file refused: bad signature"},
      {"one byte changed", "tamper=1\n", "version file refused: bad signature"},
      {"lower serial", "serial=4\n", "version file refused: serial 4 below 5"},
      {"unreadable serial", "serial=4x\n", "version file refused: unreadable serial"},
  };
  test::WriteBytes("marevo", "old");
  test::WriteBytes("mvupdate", "old updater");
  Publish("marevo", "new");
  Publish("mvupdate", "new updater");
  test::WriteBytes(paths::kConfigIni, "[Setting]\nreq_timeout=20\nupdate_serial=5\n");
  WriteCurrent("marevo=1.0\nmvupdate=1.0\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Release r{.update = "marevo=2.0\nmvupdate=2.0\n"};
    r.url += c.release;
    service_.SetData(DataText(r));
    SetUpdateState(kUpdateNotFinished);
    log::ResetLog();
    // The snapshot is taken per case, after the log is reset, so whatever one case changed would
    // show up in the next comparison.
    const auto before = FolderBytes();
    EXPECT_EQ(RunCheck(), kUpdateCheckFailed);
    EXPECT_EQ(FolderBytes(), before);
    const auto lines = LogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end());
    EXPECT_EQ(NewLoginAddresses(), "");
    // rfind at position 0 tests for a prefix, so no request may reach the release folder.
    for (const auto& path : Paths()) EXPECT_EQ(path.rfind("/release/", 0), std::string::npos) << path;
  }
  // A first start takes no unproven file either.
  fs::remove(paths::kVersionIni);
  // With no current file, an unsigned newest file leaves the check with no version file at all.
  service_.SetData(DataText({.url = Release().url + "unsigned=1\n"}));
  SetUpdateState(kUpdateNotFinished);
  const auto before = FolderBytes();
  EXPECT_EQ(RunCheck(), kUpdateNoVersionFile);
  EXPECT_EQ(FolderBytes(), before);
}

TEST_F(UpdateCheck, TheAcceptedSerialIsRememberedAndNeverGoesBack) {
  WriteCurrent("");
  // The serial must not go below the last accepted one: 9 passes, 8 fails, 9 passes again, 10
  // passes and raises the floor, and 9 then fails. The stored value ends as "10".
  const std::pair<std::string, int> steps[] = {
      {"serial=9\n", kUpdateNothingToDo}, {"serial=8\n", kUpdateCheckFailed}, {"serial=9\n", kUpdateNothingToDo},
      {"serial=10\n", kUpdateNothingToDo}, {"serial=9\n", kUpdateCheckFailed}};
  for (const auto& [serial, outcome] : steps) {
    SCOPED_TRACE(serial);
    service_.SetData(DataText({.url = Release().url + serial}));
    SetUpdateState(kUpdateNotFinished);
    EXPECT_EQ(RunCheck(), outcome);
  }
  EXPECT_EQ(settings::ReadSetting(kSerialSetting), "10");
}

// With bad_hash the updater's bytes miss their published hash. It is fetched twice, the mismatch
// is logged, and the old file keeps its bytes and its 0644 mode.
TEST_F(UpdateCheck, UpdaterWithoutItsPublishedHashIsNotUsed) {
  test::WriteBytes("mvupdate", "old updater");
  fs::permissions("mvupdate", fs::perms(0644));
  Publish("mvupdate", "forged updater");
  service_.SetData(DataText({.update = "mvupdate=1.1\n", .url = Release().url + "bad_hash=1\n"}));
  WriteCurrent("mvupdate=1.0\n");
  EXPECT_EQ(RunCheck(), kUpdateNothingToDo);
  // Fetched twice, used never: the old one stays as it was, not startable.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/v2/version.ini", "/v2/version.ini.sig", "/release/mvupdate",
                                               "/release/mvupdate"}));
  EXPECT_EQ(test::ReadBytes("mvupdate"), "old updater");
  EXPECT_EQ(mv::fs::FileMode("mvupdate"), 0644);
  const auto lines = LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "SHA256 mismatch mvupdate"), lines.end());
  EXPECT_EQ(ini::ReadSection(paths::kVersionIni, "UPDATE"), std::vector<std::string>{"mvupdate=1.0"});
  // No staging folder with kCheckFolderPrefix is left in the config folder.
  for (const auto& name : mv::fs::ListDirectory(paths::kConfigDir))
    EXPECT_EQ(name.rfind(kCheckFolderPrefix, 0), std::string::npos) << name;
}

// A copy this user may not rewrite checks as always, but only announces a
// newer version: nothing is downloaded, listed or handed over.
TEST_F(UpdateCheck, CopyThatMayNotInstallOnlyAnnounces) {
  test::WriteBytes("marevo", "old");
  test::WriteBytes("mvupdate", "old updater");
  Publish("marevo", "new");
  Publish("mvupdate", "new updater");
  service_.SetData(DataText({.update = "marevo=2.0\nmvupdate=2.0\n"}));
  WriteCurrent("marevo=1.0\nmvupdate=1.0\n");
  CAutoUpdater updater(BuiltIn());
  // With install not allowed, only the version file and its signature are fetched. The newer
  // version and the download address are exposed through the updater instead.
  updater.SetInstallAllowed(false);
  updater.Start();
  updater.Wait();
  EXPECT_EQ(UpdateState(), kUpdateNothingToDo);
  EXPECT_TRUE(updater.NewerVersionAnnounced());
  EXPECT_EQ(updater.DownloadAddress(), Host() + "/release");
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/v2/version.ini", "/v2/version.ini.sig"}));
  EXPECT_EQ(test::ReadBytes("mvupdate"), "old updater");
  EXPECT_FALSE(fs::exists(paths::kUpdateIni));
  EXPECT_FALSE(fs::exists(paths::kTempVersionIni));
  // Nothing newer: nothing to announce.
  SetUpdateState(kUpdateNotFinished);
  service_.SetData(DataText({.update = "marevo=1.0\n"}));
  CAutoUpdater same(BuiltIn());
  same.SetInstallAllowed(false);
  same.Start();
  same.Wait();
  EXPECT_FALSE(same.NewerVersionAnnounced());
}

TEST_F(UpdateCheck, CompletionCanBePolledAndWaitedFor) {
  Release slow;
  slow.misbehave = "[misbehave /v2/version.ini]\ndelay_ms=300\n";
  service_.SetData(DataText(slow));
  WriteCurrent("");
  CAutoUpdater updater(BuiltIn());
  // Finished is false before Start and stays false while the 300 ms delay holds the request.
  EXPECT_FALSE(updater.Finished());
  updater.Start();
  // The second Start adds no check: the service sees only two requests.
  updater.Start();  // one check per object
  EXPECT_FALSE(updater.Finished());
  EXPECT_EQ(UpdateState(), kUpdateNotFinished);
  EXPECT_TRUE(updater.WaitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(updater.Finished());
  EXPECT_EQ(UpdateState(), kUpdateNothingToDo);
  EXPECT_EQ(service_.Requests().size(), 2u);  // the file and its signature
}

// The dialog that started the check goes away (Cancel, or the end of the
// program): the check stops at once, even with its request stalled, and
// leaves no list for the updater.
TEST_F(UpdateCheck, DestroyingCancelsAStalledCheck) {
  // Both the time-out and the server delay are 60 s, so only destroying the updater can end the
  // check in time.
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
  Publish("marevo", "new");
  service_.SetData(DataText({.update = "marevo=1.1\n"}));
  WriteCurrent("marevo=1.0\n");
  CAutoUpdater updater(BuiltIn());
  // SuppressHandOff turns a found update into nothing to do, removes both lists and still
  // publishes the new login addresses. A fresh updater without it hands off again.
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
