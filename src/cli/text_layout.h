#pragma once
// Laying text out for a terminal: how many columns a UTF-8 text takes
// (Chinese characters take two), padding to a width, aligned tables with
// optional colours, byte counts and durations for people. Pure.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mv::cli {

// Columns a text takes on a terminal: two for East Asian wide and full-width
// characters, none for combining marks and control characters, one for the
// rest (and for each byte that is not valid UTF-8).
std::size_t DisplayWidth(std::string_view text);

// `text` followed by blanks up to `width` columns.
std::string PadRight(std::string_view text, std::size_t width);

enum class Colour { kNone, kGreen, kYellow, kRed, kDim };

// A cell: its text and the colour it is shown in where colours are on.
struct Cell {
  std::string text;
  Colour colour = Colour::kNone;
};

// Rows of cells, every column as wide as its widest cell, columns two
// blanks apart, no blanks at the ends of lines. The first row is the head.
// With `colours`, coloured cells are wrapped in ANSI sequences (which take
// no columns).
std::string RenderTable(const std::vector<std::vector<Cell>>& rows, bool colours);

// "512 B", "1.5 kB", "12.3 MB", "1.0 GB" (powers of 1000, one decimal).
std::string ByteCount(std::uint64_t bytes);
// "45s", "3m 05s", "2h 03m", "3d 04h".
std::string Duration(std::int64_t seconds);

// The colours of a latency (below 100 ms green, below 200 ms yellow, else
// red; a time-out red) and of a load (below 60 % green, below 90 % yellow,
// else red).
Colour LatencyColour(int latencyMs);
Colour LoadColour(int loadPercent);

}  // namespace mv::cli
