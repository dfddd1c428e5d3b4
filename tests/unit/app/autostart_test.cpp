#include "app/autostart.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/fs.h"
#include "test_support.h"

namespace mv::autostart {
namespace {

namespace stdfs = std::filesystem;

// Runs a shell command with the given file in $MV_FILE (no quoting to get
// wrong on the way); its exit status.
int RunOn(const std::string& command, const stdfs::path& file) {
  test::ScopedEnv env("MV_FILE", file.c_str());
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Entries for programs in awkward folders, read back by the desktop's own
// tools: the validator accepts each, and GLib's launcher starts the very
// program the entry names (a stand-in that writes down its own path).
TEST(AutostartEntry, DesktopToolsStartTheProgramItNames) {
  test::TempDir dir;
  struct Case {
    const char* folder;
    bool launch;
  } cases[] = {
      {"plain", true},
      {"with space", true},
      {"dollar $HOME and `tick`", true},
      {"quote \" and 'single'", true},
      {"back\\slash", true},
      {"hash # (paren) ; & | < > * ? ~", true},
      {"中文 folder", true},
      // GLib looks the program up before it undoes "%%", so it cannot start
      // one under such a folder; the validator still reads the entry.
      {"100% sure", false},
  };
  for (const auto& c : cases) {
    const stdfs::path folder = dir.path() / c.folder;
    const stdfs::path program = folder / "marevo";
    const stdfs::path marker = dir.path() / "started";
    stdfs::remove(marker);
    test::WriteBytes(program, "#!/bin/sh\nprintf '%s' \"$0\" > \"$MV_MARKER\"\n");
    stdfs::permissions(program, stdfs::perms::owner_all);
    const auto text = EntryText(program.string());
    ASSERT_TRUE(text) << c.folder;
    EXPECT_TRUE(EntryStartsProgram(*text)) << c.folder;
    const stdfs::path entry = dir.path() / "marevo.desktop";
    test::WriteBytes(entry, *text);
    EXPECT_EQ(RunOn("desktop-file-validate \"$MV_FILE\"", entry), 0) << c.folder << "\n" << *text;
    if (!c.launch) continue;
    test::ScopedEnv markerEnv("MV_MARKER", marker.c_str());
    ASSERT_EQ(RunOn("env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS gio launch \"$MV_FILE\"", entry), 0)
        << c.folder << "\n" << *text;
    for (int i = 0; i < 100 && !stdfs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(test::ReadBytes(marker), program.string()) << *text;
  }
}

TEST(AutostartEntry, PathsNoEntryCanCarryAreRefused) {
  for (const std::string path : {"", "marevo", "bin/marevo", "/opt/a\nb/marevo", "/opt/a\tb/marevo",
                                 "/opt/a\x7f/marevo", "/opt/\xff\xfe/marevo"}) {
    EXPECT_FALSE(EntryText(path)) << path;
  }
}

TEST(AutostartEntry, WhetherAnEntryStartsItsProgram) {
  const std::string ours = *EntryText("/usr/bin/marevo");
  struct Case {
    std::string text;
    bool starts;
  } cases[] = {
      {ours, true},
      {ours + "Hidden=true\n", false},
      {ours + "Hidden = true\n", false},
      {ours + "Hidden=false\n", true},
      {"[Desktop Entry]\nExec=marevo\nX-GNOME-Autostart-enabled=false\n", false},
      // What another group says is not the entry's.
      {ours + "[Desktop Action quit]\nHidden=true\n", true},
      {"[Desktop Entry]\nName=marevo\n", false},
      {"[Other]\nExec=marevo\n", false},
      {"", false},
      {"# only a comment\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EntryStartsProgram(c.text), c.starts) << c.text;
}

// The check box's side: the user's own entry, written and removed.
TEST(AutostartEntry, TurnedOnAndOffInTheUsersConfigFolder) {
  test::TempDir dir;
  const stdfs::path config = dir.path() / "cfg";
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str());
  const stdfs::path entry = config / "autostart" / "marevo.desktop";
  ASSERT_EQ(EntryPath(), entry.string());
  EXPECT_FALSE(IsOn());

  ASSERT_TRUE(SetOn(true));
  EXPECT_TRUE(IsOn());
  EXPECT_EQ(test::ReadBytes(entry), *EntryText(fs::ExecutablePath()));
  EXPECT_EQ(stdfs::status(entry).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read | stdfs::perms::others_read);

  // A desktop's own settings panel that switched it off is believed.
  test::WriteBytes(entry, test::ReadBytes(entry) + "X-GNOME-Autostart-enabled=false\n");
  EXPECT_FALSE(IsOn());
  ASSERT_TRUE(SetOn(true));
  EXPECT_TRUE(IsOn());

  ASSERT_TRUE(SetOn(false));
  EXPECT_FALSE(stdfs::exists(entry));
  EXPECT_FALSE(IsOn());
  EXPECT_TRUE(SetOn(false)) << "off when it is already off";
}

TEST(AutostartEntry, WhereTheEntryGoes) {
  test::TempDir dir;
  test::ScopedEnv home("HOME", "/home/u");
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/cfg");
    EXPECT_EQ(EntryPath(), "/home/u/.config/autostart/marevo.desktop");
  }
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    test::ScopedEnv noHome("HOME", nullptr);
    EXPECT_EQ(EntryPath(), "");
    EXPECT_FALSE(SetOn(true));
    EXPECT_FALSE(IsOn());
  }
  // A configuration folder that cannot hold the entry: nothing is claimed.
  test::WriteBytes(dir.path() / "file", "x");
  test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "file").c_str());
  EXPECT_FALSE(SetOn(true));
  EXPECT_FALSE(IsOn());
}

}  // namespace
}  // namespace mv::autostart
