// Finding processes and starting detached programs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/process_list.h"
#include "platform/spawn.h"
#include "platform/staged_file.h"
#include "test_support.h"

namespace mv::proc {
namespace {

namespace fs = std::filesystem;

// Polls every 10 ms, at most 500 times (about five seconds), because the detached program runs on
// its own and the test can only wait for its output to appear.
bool WaitForFile(const fs::path& p) {
  for (int i = 0; i < 500 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(p);
}

TEST(Processes, FindByNameAndPath) {
  // Reading /proc/self/exe makes the test process itself the one to search for, so both lookups
  // must find a live process.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string name = fs::path(self).filename().string();
  // A lookup that finds nothing returns 0, which the checks below rely on.
  EXPECT_NE(FindProcessByName(name), 0);
  EXPECT_NE(FindProcessByPath(self), 0);
  // Exact and case-sensitive.
  EXPECT_EQ(FindProcessByName(name.substr(0, name.size() - 1)), 0);
  EXPECT_EQ(FindProcessByName("MV-NO-SUCH-PROGRAM"), 0);
  // One extra character must not match, so path lookup is exact and not a prefix search.
  EXPECT_EQ(FindProcessByPath(self + "x"), 0);
}

TEST(Processes, StartDetachedRunsInItsOwnFolderWithNothingInherited) {
  test::TempDir dir;
  fs::create_directory("work");
  // The program reports its folder, its arguments and its open descriptors.
  test::WriteBytes("report.sh",
                   "#!/bin/sh\npwd > report.tmp\necho \"$1|$2\" >> report.tmp\nreadlink /proc/$$/fd/0 >> report.tmp\n"
                   "ls /proc/$$/fd | tr '\\n' ' ' >> report.tmp\nmv report.tmp report.txt\n");
  fs::permissions("report.sh", fs::perms(0755));
  // A descriptor without close-on-exec, as a careless library would leave one.
  const int opened = ::open("report.sh", O_RDONLY);
  ASSERT_GE(opened, 0);
  // Number 57 is far from the descriptors a new program gets on its own, so seeing it in the
  // child's /proc/$$/fd list can only mean it was inherited.
  const int leaked = ::dup2(opened, 57);
  ::close(opened);
  ASSERT_EQ(leaked, 57);
  // Kept to prove that starting the program does not change the caller's current folder.
  const std::string before = fs::current_path().string();
  pid_t pid = 0;
  // The argument "a b" holds a space, so the echo line shows whether arguments arrive as given
  // rather than split.
  EXPECT_EQ(StartDetached((dir.path() / "report.sh").string(), {"a b", "c"}, (dir.path() / "work").string(), &pid), 0);
  EXPECT_GT(pid, 0);
  ::close(leaked);
  EXPECT_EQ(fs::current_path().string(), before);
  // The script writes report.tmp and then renames it, so report.txt only appears once the report
  // is complete.
  ASSERT_TRUE(WaitForFile("work/report.txt"));
  const std::string report = test::ReadBytes("work/report.txt");
  const std::string head = (dir.path() / "work").string() + "\na b|c\n/dev/null\n";
  ASSERT_EQ(report.substr(0, head.size()), head);
  // A leading space is added so that every number in the space-separated list is bounded by spaces
  // and " 57 " cannot match part of a larger number.
  const std::string fds = " " + report.substr(head.size());
  EXPECT_NE(fds.find(" 0 "), std::string::npos);
  EXPECT_NE(fds.find(" 2 "), std::string::npos);
  EXPECT_EQ(fds.find(" 57 "), std::string::npos) << fds;

  // Failures come back as the errno of the failing step.
  EXPECT_EQ(StartDetached((dir.path() / "missing").string(), {}, dir.path().string()), ENOENT);
  // A missing working folder also gives ENOENT, so the code alone does not tell which step failed.
  EXPECT_EQ(StartDetached((dir.path() / "report.sh").string(), {}, (dir.path() / "no-folder").string()), ENOENT);
}

}  // namespace
}  // namespace mv::proc
