// Display width: escape sequences, UTF-8, wide characters and emoji.
#include "support/display_width.h"

#include <gtest/gtest.h>

namespace kestal::support {
namespace {

// Runs a table of strings through DisplayWidth, which adds up CodePointWidth for each character
// left after escape sequences are skipped. The second test calls CodePointWidth directly, at the
// edges of the wide ranges.
TEST(DisplayWidth, ColumnsOnATerminal) {
  struct Case {
    const char* name;
    std::string text;
    size_t want;
  };
  // The rocket row adds up as 2 + 1 + 2 + 1 + 2 = 8. In the truncated row, E6 announces three
  // bytes but only two remain, so each byte falls back to a width of one.
  const Case cases[] = {
      {"empty", "", 0},
      {"ASCII", "Agent name", 10},
      {"two-byte letters count one", "h\u00e9llo \u2014", 7},
      {"arrows are three bytes and one column", "\u2191\u2193", 2},
      {"the selection hint", "(\u2191\u2193 navigate, enter select, ? help)", 35},
      {"CJK ideographs", "\u6f22\u5b57", 4},
      {"kana and hangul", "\u30ab\u30ca\ud55c", 6},
      {"fullwidth forms", "\uff21\uff42", 4},
      {"emoji", "\U0001F680 go \u2705", 8},
      {"supplementary ideograph", "\U00020000", 2},
      {"SGR sequences take nothing", "\033[1mabc\033[0m", 3},
      {"SGR with parameters", "\033[38;5;12mx\033[0m", 1},
      {"cursor control", "\033[?25l\r\033[J\033[4A", 1},  // the carriage return
      {"OSC hyperlink ended by ESC backslash", "\033]8;;https://x\033\\link\033]8;;\033\\", 4},
      {"OSC ended by BEL", "\033]0;title\ax", 1},
      {"two-byte escape", "\0337a\0338", 1},
      {"unfinished CSI runs to the end", "ab\033[1", 2},
      {"lone escape at the end", "a\033", 1},
      {"invalid byte counts one", "a\xff", 2},
      {"truncated sequence counts its bytes", "\xe6\xbc", 2},
      {"a stray continuation byte", "\x80z", 2},
      {"wide text in colour", "\033[36m> \u6f22\u5b57\033[0m", 6},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ does not stop the loop, so the trace tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DisplayWidth(c.text), c.want);
  }
}

TEST(DisplayWidth, TableEdges) {
  // 0x10FF lies below the first range and takes the early return; 0x1160 finds the range ending at
  // 0x115F and falls just past it.
  const std::pair<char32_t, int> cases[] = {
      {U'a', 1},    {0x10FF, 1},  {0x1100, 2},  {0x115F, 2},  {0x1160, 1},  {0x2E7F, 1},
      {0x2E80, 2},  {0x303E, 2},  {0x303F, 1},  {0xD7A3, 2},  {0xD7A4, 1},  {0xFF00, 2},
      {0xFF60, 2},  {0xFF61, 1},  {0x1F2FF, 1}, {0x1F300, 2}, {0x1F64F, 2}, {0x1F650, 1},
      {0x1F680, 2}, {0x1FAFF, 2}, {0x1FB00, 1}, {0x3FFFD, 2}, {0x3FFFE, 1}, {0x10FFFF, 1},
  };
  for (const auto& [c, want] : cases) {
    // The cast is needed because C++20 deletes narrow-stream output of char32_t; the trace shows
    // the code point in decimal.
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_EQ(CodePointWidth(c), want);
  }
}

}  // namespace
}  // namespace kestal::support
