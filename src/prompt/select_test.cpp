// The selection list: exact bytes, arrow keys at both ends, help, and the terminal restored
// on every way out; once on a real pseudo-terminal.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "prompt/select.h"
#include "testing/fake_console.h"
#include "testing/screen.h"

namespace kestal::prompt {
namespace {

// Drives InteractiveSelect with typed keys on a fake console and compares everything it writes,
// byte for byte, with frames rebuilt here by Header, List and Chosen. An expected output is the
// hide-cursor sequence, the first frame, one more frame for each key that does not end the call,
// and then the closing text. The fake terminal's call log shows whether raw mode was entered and
// left again. Two tests go further: one replays the output on a model screen, and the last runs on
// a real pseudo-terminal.
const std::vector<std::string> kModes = {"Provider", "Consumer"};
// Must stay equal to kSelectHint in select.cpp, which sits in an unnamed namespace and cannot be
// used from here. Its 35 columns also enter the row counts below.
constexpr const char* kHint = "(↑↓ navigate, enter select, ? help)";

// Each frame starts by erasing from the cursor to the end of the screen. That is enough to remove
// the old list, because the frame before it ended by moving back up to its first row.
std::string Header(const std::string& label) {
  return "\r\033[J\033[1m" + label + "\033[0m \033[2m" + kHint + "\033[0m\r\n";
}

// The list as drawn with the cursor on `at`, ending with the move back up `rows` rows.
std::string List(int at, int rows) {
  std::string s = Header("Mode");
  for (int i = 0; i < 2; ++i) {
    s += i == at ? "  \033[36m> " + kModes[i] + "\033[0m\r\n" : "    " + kModes[i] + "\r\n";
  }
  // No carriage return is needed after the move up: the last option ended with one, so the cursor
  // is already in the first column.
  return s + "\033[" + std::to_string(rows) + "A";
}

// The summary line that replaces the list on enter. It ends with the sequence that shows the
// cursor again, which the first bytes of the output had hidden.
std::string Chosen(const std::string& value) {
  return "\r\033[J\033[32m+\033[0m \033[1mMode\033[0m: \033[36m" + value + "\033[0m\r\n\033[?25h";
}

// Rounds up, with one row as the least: 81 columns at width 80 need a second row, and 44 at width
// 10 fill four rows and start a fifth. Zero and negative widths of text still take one row.
TEST(PhysicalLines, RoundsUpAndCountsEmptyAsOne) {
  EXPECT_EQ(physicalLines(0, 80), 1);
  EXPECT_EQ(physicalLines(-3, 80), 1);
  EXPECT_EQ(physicalLines(80, 80), 1);
  EXPECT_EQ(physicalLines(81, 80), 2);
  EXPECT_EQ(physicalLines(44, 10), 5);
}

TEST(InteractiveSelect, KeysAndExactOutput) {
  struct Case {
    const char* name;
    std::string keys;
    int start;
    int want;
    std::string out;  // after the initial "\033[?25l" + list
  };
  // A key that changes nothing still causes a redraw, so the second down on the last option adds
  // another List(1, 3). In the escape case the four bytes before the return give three frames, so
  // readKey makes three keys of them. The help text gets carriage returns because raw mode no
  // longer adds them, and the list is then drawn below it.
  const Case cases[] = {
      {"enter keeps the default", "\r", 0, 0, Chosen("Provider")},
      {"down, then down on the last stays", "\x1b[B\x1b[B\r", 0, 1,
       List(1, 3) + List(1, 3) + Chosen("Consumer")},
      {"up on the first stays", "\x1b[A\n", 0, 0, List(0, 3) + Chosen("Provider")},
      {"escape, space and letters change nothing", "\x1bx q\r", 1, 1,
       List(1, 3) + List(1, 3) + List(1, 3) + Chosen("Consumer")},
      {"help stays above the list", "?\r", 0, 0,
       "\r\033[Jline one\r\nline two\r\n\r\n" + List(0, 3) + Chosen("Provider")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeConsole fc;
    fc.keys().Type(c.keys);
    auto got = InteractiveSelect(fc.console(), "Mode", kModes, c.start, "line one\nline two");
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(fc.output().str(), "\033[?25l" + List(c.start, 3) + c.out);
    // The log is compared whole, so a missing restore and a second one both fail.
    EXPECT_EQ(fc.terminal().calls, (std::vector<std::string>{"raw", "restore:cooked"}));
  }
}

TEST(InteractiveSelect, RowCountFollowsTerminalWidth) {
  testing::FakeConsole fc;
  fc.terminal().columns = 10;  // header 4+1+35 columns: 4 rows; each option 12: 2 rows
  fc.keys().Type("\r");
  ASSERT_EQ(InteractiveSelect(fc.console(), "Mode", kModes, 0, "").value(), 0);
  // The header takes 4 rows and the options 2 each, so the move up is 8. Counting one row per
  // entry would give 3 and start the next frame in the middle of the old one.
  EXPECT_EQ(fc.output().str(), "\033[?25l" + List(0, 8) + Chosen("Provider"));
}

// Drawn on a screen of each width, after many keys the list is still where it started and
// the line above it untouched; wide option text takes two columns a character.
TEST(InteractiveSelect, RedrawsInPlaceAtAnyWidth) {
  // The second option has eleven wide characters, 22 columns, and the marker adds 4. At 26 columns
  // it wraps at widths 20 and 24 and fits on one row from 40 up.
  const std::vector<std::string> options = {"Provider",
                                            "\u6f22\u5b57\u306e\u30a8\u30fc\u30b8\u30a7"
                                            "\u30f3\u30c8\u3067\u3059",
                                            "Consumer \U0001F680"};
  for (const int columns : {20, 24, 40, 60, 80}) {
    SCOPED_TRACE(columns);
    testing::FakeConsole fc;
    fc.terminal().columns = columns;
    std::string keys;
    // The pattern is down, down, up. The cursor goes 1, 2, 1, 2, 2, 1 and so on, bumping into the
    // end of the list; the last two keys are both down, so it finishes on index 2.
    for (int i = 0; i < 20; ++i) {
      keys += i % 3 == 2 ? "\x1b[A" : "\x1b[B";
    }
    fc.keys().Type(keys + "\r");
    ASSERT_EQ(InteractiveSelect(fc.console(), "What are you building?", options, 0, "").value(), 2);
    // Thirty rows leave room for the tallest list, so nothing scrolls: at width 20 the header
    // takes 3 rows and the options 1, 2 and 1.
    testing::Screen screen(columns, 30);
    screen.Write("$ above\r\n");
    screen.MoveTo(1, 0);
    screen.Write(fc.output().str());
    // Moving up too far would overwrite this row, and moving up too little would leave the summary
    // below row 1.
    EXPECT_EQ(screen.Row(0), "$ above");
    EXPECT_EQ(screen.highest_row(), 1);
    EXPECT_EQ(screen.Row(1).substr(0, 2), "+ ");
  }
}

TEST(InteractiveSelect, DumbTerminalAsksForANumber) {
  struct Case {
    const char* name;
    std::string typed;
    bool end;  // the input ends after the typed text
    int want;
    std::string after_list;  // what follows the numbered list
  };
  const std::string ask = "Choose [1-2]: ";
  // The default is index 1, so the unfinished "1" at the end proves that the partial line is
  // dropped: taken as an answer, it would give 0. Each refused answer prints the range message and
  // asks again without repeating the list.
  const Case cases[] = {
      {"a number", "2\n", false, 1, ask},
      {"spaces around it", "  1 \n", false, 0, ask},
      {"empty is the default", "\n", false, 1, ask},
      {"help, then a number", "?\n1\n", false, 0, ask + "line one\nline two\n\n" + ask},
      {"out of range and not a number ask again", "0\n3\nx1\n2\n", false, 1,
       ask + "  Enter a number from 1 to 2.\n" + ask + "  Enter a number from 1 to 2.\n" + ask +
           "  Enter a number from 1 to 2.\n" + ask},
      {"end of input is the default", "", true, 1, ask},
      {"an unfinished line at the end is no answer", "1", true, 1, ask},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeConsole fc;
    fc.console().dumb = true;
    fc.keys().Type(c.typed);
    if (c.end) {
      fc.keys().End();
    }
    auto got = InteractiveSelect(fc.console(), "Mode", kModes, 1, "line one\nline two");
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(fc.output().str(), "Mode\n  1) Provider\n  2) Consumer (default)\n" + c.after_list);
    EXPECT_TRUE(fc.terminal().calls.empty()) << "raw mode is never entered";
  }
}

TEST(InteractiveSelect, WithoutTerminalAnswersTheDefaultSilently) {
  // One flag covers both ways to have no raw mode: false means the input is no terminal, true
  // means it is one but MakeRaw fails. Neither may write a byte, not even the hide-cursor
  // sequence.
  for (const bool raw_fails : {false, true}) {
    SCOPED_TRACE(raw_fails);
    testing::FakeConsole fc;
    fc.terminal().is_terminal = raw_fails;
    fc.terminal().raw_fails = raw_fails;
    EXPECT_EQ(InteractiveSelect(fc.console(), "Mode", kModes, 1, "help").value(), 1);
    EXPECT_EQ(fc.output().str(), "");
    EXPECT_TRUE(fc.terminal().calls.empty());
  }
}

TEST(InteractiveSelect, CtrlCAndEndOfInputRestoreTheTerminal) {
  {
    testing::FakeConsole fc;
    fc.keys().Type("\x1b[B\x03");
    auto interrupted = InteractiveSelect(fc.console(), "Mode", kModes, 0, "");
    ASSERT_FALSE(interrupted);
    EXPECT_NE(interrupted.error().Find<Interrupted>(), nullptr);
    // After the second frame the cursor is on the label row, so the line feed steps past it and
    // the erase removes only the options. The label stays on the screen.
    EXPECT_EQ(fc.output().str(), "\033[?25l" + List(0, 3) + List(1, 3) + "\r\n\033[J\033[?25h");
    EXPECT_EQ(fc.terminal().calls, (std::vector<std::string>{"raw", "restore:cooked"}));
  }
  {
    testing::FakeConsole fc;
    fc.keys().End();
    auto got = InteractiveSelect(fc.console(), "Mode", kModes, 0, "");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(support::EndOfInput()));
    // At the end of input the last frame is left as drawn, and only the cursor is shown again.
    EXPECT_EQ(fc.output().str(), "\033[?25l" + List(0, 3) + "\033[?25h");
    EXPECT_EQ(fc.terminal().calls, (std::vector<std::string>{"raw", "restore:cooked"}));
  }
}

// The real terminal layer: raw mode on a pseudo-terminal, and its settings put back.
TEST(InteractiveSelect, RealPseudoTerminalIsRestored) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  // The terminal has to start in line mode, or the comparison at the end would pass even if raw
  // mode had never been undone.
  ASSERT_NE(before.c_lflag & ICANON, 0u);

  testing::FakeConsole fc;  // for its output and timers only
  Console console{fc.output().stream(),      slave,       slave,
                  support::SystemTerminal(), fc.timers(), nullptr};
  // The call blocks until keys arrive, so it needs a thread of its own while the test looks at the
  // settings and then types.
  auto result = std::async(std::launch::async,
                           [&] { return InteractiveSelect(console, "Mode", kModes, 0, ""); });
  // The move up ends the first frame, which is written after MakeRaw. Once it is seen, the
  // settings read next are the raw ones.
  ASSERT_NE(fc.output().WaitFor("\033[3A"), std::string::npos);
  termios during{};
  ASSERT_EQ(::tcgetattr(slave, &during), 0);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(during.c_oflag & OPOST, 0u);
  ASSERT_EQ(::write(master, "\x1b[B\r", 4), 4);
  // Waiting for the result comes before reading the settings again, since the restore happens just
  // before the call returns.
  EXPECT_EQ(result.get().value(), 1);
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace kestal::prompt
