// The last log-in kept between runs: every byte of the answer comes back,
// the file is its owner's alone, and anything but a whole record is none.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/last_login.h"

namespace mv::cli {
namespace {

using namespace std::string_literals;

TEST(CliLastLogin, EveryByteComesBack) {
  const LastLogin login{"de mo_%41", "127.0.0.1:18080/windows.php", 1714552200,
                        "yes|...|username,demo_region,香港|name,a\nb\r\x7F%00|x"s + '\0' + "end"s};
  const std::string text = SerializeLastLogin(login);
  // One record line per value: the line feeds of the answer are escaped.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_EQ(ParseLastLogin(text), login);
}

TEST(CliLastLogin, AnythingButAWholeRecordIsNone) {
  const std::string good = "marevo-cli last log-in 1\nuser=demo\nurl=u\ntime=5\nanswer=yes|x\n";
  ASSERT_TRUE(ParseLastLogin(good));
  const struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another heading", "marevo-cli last log-in 2\nuser=demo\nurl=u\nanswer=yes|x\n"},
      {"cut in its last line", good.substr(0, good.size() - 1)},
      {"no user", "marevo-cli last log-in 1\nurl=u\nanswer=yes|x\n"},
      {"an empty user", "marevo-cli last log-in 1\nuser=\nurl=u\nanswer=yes|x\n"},
      {"no answer", "marevo-cli last log-in 1\nuser=demo\nurl=u\n"},
      {"a repeated key", good + "user=other\n"},
      {"a bad escape", "marevo-cli last log-in 1\nuser=de%4\nurl=u\nanswer=yes|x\n"},
      {"a raw control character", "marevo-cli last log-in 1\nuser=de\tmo\nurl=u\nanswer=yes|x\n"},
      {"a line without =", good + "junk\n"},
      {"a time that is no number", "marevo-cli last log-in 1\nuser=demo\nurl=u\ntime=5s\nanswer=yes|x\n"},
      {"a time before 1970", "marevo-cli last log-in 1\nuser=demo\nurl=u\ntime=-5\nanswer=yes|x\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseLastLogin(c.text)) << c.what;
  // A later version may say more.
  EXPECT_TRUE(ParseLastLogin(good + "latency=1\n"));
}

TEST(CliLastLogin, TheFileIsItsOwnersAlone) {
  const auto dir = std::filesystem::temp_directory_path() / ("mvlast." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "config");
  const auto was = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  // An older copy readable by all is replaced by a private one.
  std::ofstream(kLastLoginFile) << "old";
  ::chmod(kLastLoginFile, 0644);
  const LastLogin login{"demo", "u", 1, "yes|x"};
  ASSERT_TRUE(SaveLastLogin(login));
  struct stat st {};
  ASSERT_EQ(::stat(kLastLoginFile, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LoadLastLogin(), login);
  ASSERT_TRUE(ForgetLastLogin());
  EXPECT_FALSE(LoadLastLogin());
  EXPECT_TRUE(ForgetLastLogin()) << "nothing to forget is no failure";
  std::filesystem::current_path(was);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mv::cli
