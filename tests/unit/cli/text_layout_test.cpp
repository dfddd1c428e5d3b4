// Text laid out for a terminal: widths of Chinese and broken text, tables
// that line up however wide their characters are, counts for people.
#include <gtest/gtest.h>

#include "cli/text_layout.h"

namespace mv::cli {
namespace {

TEST(CliTextLayout, ColumnsATextTakes) {
  const struct Case {
    std::string text;
    std::size_t width;
  } cases[] = {
      {"", 0},
      {"Hong Kong 01", 12},
      {"香港 01", 7},                  // two wide characters
      {"臺灣", 4},
      {"ＡＢ", 4},                      // full-width Latin
      {"e\xCC\x81", 1},                 // e and a combining accent
      {"\xE5\xAF", 2},                  // a character cut short: one column a byte
      {"\xC0\xAF", 2},                  // an overlong "/" is no character
      {"\xED\xA0\x80", 3},              // nor a surrogate
      {"a\tb", 2},                      // control characters take none
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
}

TEST(CliTextLayout, ATableLinesUpWhateverItsCharactersAndColours) {
  const std::vector<std::vector<Cell>> rows = {
      {{"Name"}, {"Load"}, {"Ping"}},
      {{"香港 01"}, {"37 %", Colour::kGreen}, {"25ms", Colour::kGreen}},
      {{"Hong Kong 02"}, {"150 %", Colour::kRed}, {}},
  };
  EXPECT_EQ(RenderTable(rows, false),
            "Name          Load   Ping\n"
            "香港 01       37 %   25ms\n"
            "Hong Kong 02  150 %\n");
  // Colours wrap the text only: the columns stay where they were.
  EXPECT_EQ(RenderTable(rows, true),
            "Name          Load   Ping\n"
            "香港 01       \x1b[32m37 %\x1b[0m   \x1b[32m25ms\x1b[0m\n"
            "Hong Kong 02  \x1b[31m150 %\x1b[0m\n");
}

TEST(CliTextLayout, CountsAndDurationsForPeople) {
  EXPECT_EQ(ByteCount(0), "0 B");
  EXPECT_EQ(ByteCount(999), "999 B");
  EXPECT_EQ(ByteCount(1000), "1.0 kB");
  EXPECT_EQ(ByteCount(1536), "1.5 kB");
  EXPECT_EQ(ByteCount(999'950), "1.0 MB");  // not "1000.0 kB"
  EXPECT_EQ(ByteCount(12'345'678), "12.3 MB");
  EXPECT_EQ(ByteCount(18446744073709551615u), "18.4 EB");
  EXPECT_EQ(Duration(-5), "0s");
  EXPECT_EQ(Duration(45), "45s");
  EXPECT_EQ(Duration(185), "3m 05s");
  EXPECT_EQ(Duration(7380), "2h 03m");
  EXPECT_EQ(Duration(3 * 86400 + 4 * 3600 + 59), "3d 04h");
}

TEST(CliTextLayout, ColoursOfLatencyAndLoad) {
  EXPECT_EQ(LatencyColour(-1), Colour::kRed);
  EXPECT_EQ(LatencyColour(99), Colour::kGreen);
  EXPECT_EQ(LatencyColour(100), Colour::kYellow);
  EXPECT_EQ(LatencyColour(200), Colour::kRed);
  EXPECT_EQ(LoadColour(59), Colour::kGreen);
  EXPECT_EQ(LoadColour(60), Colour::kYellow);
  EXPECT_EQ(LoadColour(150), Colour::kRed);
}

}  // namespace
}  // namespace mv::cli
