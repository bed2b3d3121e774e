// Screen rows of drawn lines, and the test screen the redraw tests rely on.
#include "prompt/rows.h"

#include <gtest/gtest.h>

#include "testing/fake_console.h"
#include "testing/screen.h"

namespace kestal::prompt {
namespace {

TEST(LineRows, CountsColumnsNotBytes) {
  struct Case {
    const char* name;
    std::string text;
    int width;
    int want;
  };
  const Case cases[] = {
      {"empty", "", 80, 1},
      {"exactly full", std::string(60, 'x'), 60, 1},
      {"one more", std::string(61, 'x'), 60, 2},
      {"the list header at 60 columns: 62 bytes, 58 columns",
       "\033[1mWhat are you building?\033[0m \033[2m(\u2191\u2193 navigate, enter select, ? "
       "help)\033[0m",
       60, 1},
      {"the same header at 40 columns",
       "What are you building? (\u2191\u2193 navigate, enter select, "
       "? help)",
       40, 2},
      {"wide characters", "\u6f22\u5b57\u6f22\u5b57\u6f22", 10, 1},
      {"a wide character with one column left moves on", "a\u6f22\u5b57\u6f22\u5b57\u6f22", 10, 2},
      {"three columns, two wide characters after two letters", "aa\u6f22\u5b57", 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LineRows(c.text, c.width), c.want);
  }
}

TEST(TerminalWidth, UnknownIsEighty) {
  testing::FakeConsole fc;
  EXPECT_EQ(TerminalWidth(fc.console()), 80);
  fc.terminal().columns = 41;
  EXPECT_EQ(TerminalWidth(fc.console()), 41);
}

// The screen wraps, moves and erases as a terminal does, or the redraw tests prove nothing.
TEST(TestScreen, WrapsMovesAndErasesLikeATerminal) {
  testing::Screen screen(10, 4);
  screen.Write("0123456789\r\nab\u6f22\u5b57\u6f22\u5b57x\r\n");
  EXPECT_EQ(screen.Row(0), "0123456789");  // the full row did not wrap early
  EXPECT_EQ(screen.Row(1), "ab\u6f22\u5b57\u6f22\u5b57");
  EXPECT_EQ(screen.Row(2), "x");
  EXPECT_EQ(screen.cursor_row(), 3);
  screen.MoveTo(3, 0);
  screen.Write("\033[1mbold\033[0m\033[2A\r\033[J");
  EXPECT_EQ(screen.Row(0), "0123456789");
  EXPECT_EQ(screen.Row(1), "");
  EXPECT_EQ(screen.Row(3), "");
  EXPECT_EQ(screen.highest_row(), 1);
  screen.Write("a\u6f22\u5b57\u6f22\u5b57\u6f22");  // the last one has one column left
  EXPECT_EQ(screen.Row(1), "a\u6f22\u5b57\u6f22\u5b57");
  EXPECT_EQ(screen.Row(2), "\u6f22");
  screen.Write("\n\nend");  // scrolls: the top row leaves the screen
  EXPECT_EQ(screen.Row(0), "a\u6f22\u5b57\u6f22\u5b57");
  EXPECT_EQ(screen.Row(3), "  end");
  screen.Write("\033[9A");
  EXPECT_EQ(screen.cursor_row(), 0);
  EXPECT_EQ(screen.highest_row(), 0);
}

}  // namespace
}  // namespace kestal::prompt
