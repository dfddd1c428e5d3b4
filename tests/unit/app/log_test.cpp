/*
 * Each test points the log at err.log in its own temporary folder and empties it, then writes
 * through WriteLogLine and reads the whole file back. Body requires the file to start with the
 * UTF-8 byte order mark and strips it before comparing.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/log.h"
#include "test_support.h"

namespace mv::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogPath((dir_.path() / "err.log").string());
    ResetLog();
  }
  std::string Body() {
    const std::string all = test::ReadBytes(dir_.path() / "err.log");
    EXPECT_EQ(all.substr(0, 3), "\xEF\xBB\xBF");
    return all.substr(3);
  }
  test::TempDir dir_;
};

TEST_F(LogTest, LineFormats) {
  struct Case {
    const char* text;
    const char* stored;
  } cases[] = {
      {"plain", "plain\n"},
      {"ends\n", "ends\n"},
      {"", ""},
      {"two\n\n", "two\n\n"},
      {"系统类型 64 bit", "系统类型 64 bit\n"},
  };
  // The log is emptied before each case, so the body holds only that case's text: a newline is
  // added only when the text lacks one, and an empty text writes nothing.
  for (const auto& c : cases) {
    ResetLog();
    WriteLogLine(c.text);
    EXPECT_EQ(Body(), c.stored) << c.text;
  }
}

TEST_F(LogTest, ResetEmptiesEarlierRunsAndAppendsAfter) {
  WriteLogLine("old");
  ResetLog();
  WriteLogLine("a");
  WriteLogLine("b");
  EXPECT_EQ(Body(), "a\nb\n");
  // With true as its second argument, WriteLogLine empties the log before writing, so only "c" is
  // left.
  WriteLogLine("c", true);
  EXPECT_EQ(Body(), "c\n");
}

TEST_F(LogTest, ThreadsWriteWholeLines) {
  const std::string a(3000, 'a'), b(3000, 'b');
  std::thread ta([&] { for (int i = 0; i < 50; ++i) WriteLogLine(a); });
  std::thread tb([&] { for (int i = 0; i < 50; ++i) WriteLogLine(b); });
  ta.join();
  tb.join();
  const std::string body = Body();
  std::size_t lines = 0;
  // Splits on '\n' and requires each line to be all a's or all b's. Two writers mixing inside one
  // 3000-character line would fail here, and 50 + 50 whole lines must give 100.
  for (std::size_t pos = 0; pos < body.size(); ++lines) {
    const auto nl = body.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = body.substr(pos, nl - pos);
    EXPECT_TRUE(line == a || line == b);
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 100u);
}

TEST_F(LogTest, UnopenableLogDropsLinesSilently) {
  SetLogPath((dir_.path() / "no" / "such" / "err.log").string());
  ResetLog();
  WriteLogLine("dropped");
  // Writing to the missing path drops the line and creates none of its folders.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "no"));
}

}  // namespace
}  // namespace mv::log
