// Replacing files and opening logs in the program folder, which runs as root:
// nothing another user placed there beforehand (a link at a temporary name
// or at the log's name) may lead a write elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs.h"
#include "platform/staged_file.h"
#include "test_support.h"

namespace mv::fs {
namespace {

namespace stdfs = std::filesystem;
using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

// Everything in the folder except the names given.
std::vector<std::string> Others(std::initializer_list<std::string> known) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator("."))
    if (std::find(known.begin(), known.end(), e.path().filename().string()) == known.end())
      out.push_back(e.path().filename().string());
  return out;
}

TEST(AtomicWrite, GuessedTemporaryNamesLeadNowhere) {
  TempDir dir;
  WriteBytes("victim", "precious");
  WriteBytes("usr.db", "old");
  // Links at every name a predictable scheme would use: the target with a
  // suffix made of this process's id and a counter, or a fixed one.
  const std::string pid = std::to_string(::getpid());
  std::vector<std::string> traps = {"usr.db.tmp", "usr.db.part", "usr.db~"};
  for (int i = 0; i < 2000; ++i) traps.push_back("usr.db.tmp" + pid + "." + std::to_string(i));
  for (const auto& t : traps) stdfs::create_symlink("victim", t);

  ASSERT_TRUE(WriteFileAtomic("usr.db", "new"));
  ASSERT_TRUE(WriteFileAtomicMode("usr.db", "newer", 0600));
  EXPECT_EQ(ReadBytes("victim"), "precious");
  EXPECT_EQ(ReadBytes("usr.db"), "newer");
  for (const auto& t : traps) EXPECT_TRUE(stdfs::is_symlink(t)) << t;
}

TEST(AtomicWrite, ModesAndLinksAtTheTarget) {
  TempDir dir;
  // A new file takes the mode asked for; a rewrite keeps the file's own;
  // a forced mode always wins.
  ASSERT_TRUE(WriteFileAtomic("a", "1", 0640));
  EXPECT_EQ(FileMode("a"), 0640);
  ASSERT_TRUE(SetFileMode("a", 0604));
  ASSERT_TRUE(WriteFileAtomic("a", "2", 0640));
  EXPECT_EQ(FileMode("a"), 0604);
  ASSERT_TRUE(WriteFileAtomicMode("a", "3", 0600));
  EXPECT_EQ(FileMode("a"), 0600);

  // A link at the target is replaced by the file, its target left alone.
  WriteBytes("victim", "precious");
  ASSERT_TRUE(SetFileMode("victim", 0666));
  stdfs::create_symlink("victim", "config.ini");
  ASSERT_TRUE(WriteFileAtomic("config.ini", "[s]\n"));
  EXPECT_FALSE(stdfs::is_symlink("config.ini"));
  EXPECT_EQ(ReadBytes("config.ini"), "[s]\n");
  EXPECT_EQ(FileMode("config.ini"), 0644);
  EXPECT_EQ(ReadBytes("victim"), "precious");
  EXPECT_EQ(Others({"a", "victim", "config.ini"}), std::vector<std::string>{});
}

TEST(AtomicWrite, FailureLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  WriteBytes("keep", "old");
  stdfs::create_directory("folder");
  EXPECT_FALSE(WriteFileAtomic("folder", "x"));  // a folder is not replaced
  EXPECT_FALSE(WriteFileAtomic("missing/x", "x"));
  {
    StagedFile f("keep");
    ASSERT_TRUE(f.IsOpen());
    ASSERT_TRUE(f.WriteAt(0, "half", 4));
  }  // never committed
  EXPECT_EQ(ReadBytes("keep"), "old");
  EXPECT_EQ(Others({"keep", "folder"}), std::vector<std::string>{});
}

TEST(LogFile, OpensOnlyARegularFileOfItsOwnName) {
  TempDir dir;
  WriteBytes("victim", "precious");
  stdfs::create_symlink("victim", "err.log");
  EXPECT_EQ(OpenLogFile("err.log", true), nullptr);
  EXPECT_EQ(OpenLogFile("err.log", false), nullptr);
  EXPECT_EQ(ReadBytes("victim"), "precious");
  ASSERT_EQ(::mkfifo("pipe.log", 0600), 0);
  EXPECT_EQ(OpenLogFile("pipe.log", false), nullptr);  // and does not hang

  // A regular file: appended to, or emptied first; created with the mode asked for.
  for (bool truncate : {false, false, true}) {
    std::FILE* f = OpenLogFile("openvpn.log", truncate, 0600);
    ASSERT_NE(f, nullptr);
    std::fputs("line\n", f);
    std::fclose(f);
  }
  EXPECT_EQ(ReadBytes("openvpn.log"), "line\n");
  EXPECT_EQ(FileMode("openvpn.log"), 0600);
}

}  // namespace
}  // namespace mv::fs
