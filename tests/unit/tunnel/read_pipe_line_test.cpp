// ReadPipeLine: CR LF lines out of a pipe, whatever pieces they arrive in.
#include <gtest/gtest.h>

#include <thread>

#include "engine_fixture.h"
#include "platform/process.h"
#include "tunnel/workers.h"

namespace mv::tunnel {
namespace {

using namespace std::chrono_literals;
using test::T;

class ReadPipeLineTest : public test::EngineTest {};

// Writes the pieces with a pause between them, then goes away; returns every
// line read until ReadPipeLine says no more.
std::vector<std::string> LinesOf(const std::vector<std::string>& pieces, std::size_t bufferSize) {
  platform::PipePair pipe;
  EXPECT_TRUE(platform::CreatePipe(pipe));
  std::thread writer([&pieces, w = std::move(pipe.write)]() mutable {
    for (const auto& p : pieces) {
      EXPECT_TRUE(platform::WriteAll(w.Get(), p));
      std::this_thread::sleep_for(15ms);
    }
    w.Close();
  });
  platform::PipeReader reader(std::move(pipe.read));
  std::vector<std::string> lines;
  std::string line;
  while (ReadPipeLine(reader, line, bufferSize)) lines.push_back(line);
  writer.join();
  return lines;
}

TEST_F(ReadPipeLineTest, LinesWhateverPiecesTheyComeIn) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  } cases[] = {
      {"one line", {"one\r\n"}, {"one"}},
      {"split", {"o", "ne\r", "\ntw", "o\r\n"}, {"one", "two"}},
      {"joined", {"a\r\nb\r\n\r\nc\r\n"}, {"a", "b", "", "c"}},
      // A bare line feed does not end a line: it waits for the CR.
      {"bare line feed", {"x\ny", "\r\n"}, {"x\ny"}},
      {"unfinished last line", {"done\r\nrest"}, {"done"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(LinesOf(c.pieces, 1024), c.lines) << c.name;
  EXPECT_TRUE(window_->Statuses().empty());
}

TEST_F(ReadPipeLineTest, ALineThatDoesNotFitIsLeftInThePipe) {
  struct Case {
    const char* bytes;
    bool read;
  } cases[] = {
      {"123456\r\n", true},       // exactly the buffer
      {"1234567\r\n", false},     // the CR fits, its LF does not
      {"0123456789\r\n", false},  // no CR within the buffer
  };
  for (const auto& c : cases) {
    platform::PipePair pipe;
    ASSERT_TRUE(platform::CreatePipe(pipe));
    ASSERT_TRUE(platform::WriteAll(pipe.write.Get(), c.bytes));
    platform::PipeReader reader(std::move(pipe.read));
    std::string line;
    EXPECT_EQ(ReadPipeLine(reader, line, 8), c.read) << c.bytes;
    if (!c.read) {
      char buf[32];
      std::size_t got = 0;
      ASSERT_EQ(reader.Peek(buf, sizeof buf, got), platform::PipeStatus::kOk);
      EXPECT_EQ(std::string(buf, got), c.bytes) << "nothing may be taken";
    }
  }
  EXPECT_TRUE(window_->Statuses().empty());
}

TEST_F(ReadPipeLineTest, AFailingPipeReportsItAndAGoneWriterDoesNot) {
  platform::PipePair pipe;
  ASSERT_TRUE(platform::CreatePipe(pipe));
  pipe.write.Close();
  platform::PipeReader gone(std::move(pipe.read));
  std::string line;
  EXPECT_FALSE(ReadPipeLine(gone, line, 64));
  EXPECT_TRUE(window_->Statuses().empty());

  platform::PipeReader broken{platform::FileHandle()};
  EXPECT_FALSE(ReadPipeLine(broken, line, 64));
  EXPECT_EQ(window_->Statuses(), std::vector<std::string>{T("str_pipe_closed")});
}

}  // namespace
}  // namespace mv::tunnel
