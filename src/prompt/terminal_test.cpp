// The stdin tests and the shared line questions.
#include "prompt/terminal.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

#include "testing/test_context.h"

namespace kestal::prompt {
namespace {

using testing::TestContext;

TEST(Terminal, ConfirmYesNo) {
  // The "no" without a line feed shows that an unfinished last line still counts as an answer. The
  // last case is 70 KiB of "n", over the 64 KiB limit, so it is a yes.
  const std::pair<std::string, bool> cases[] = {
      {"\n", true},      {"y\n", true},
      {"YES\n", true},   {"maybe\n", true},
      {"", true},        {"n\n", false},
      {" No \n", false}, {"no", false},
      {"nope\n", true},  {std::string(70 * 1024, 'n') + "\n", true},
  };
  for (const auto& [input, want] : cases) {
    // Keeps the 70 KiB input out of the failure message.
    SCOPED_TRACE(input.substr(0, 20));
    TestContext tc;
    std::istringstream in(input);
    EXPECT_EQ(confirmYesNo(tc.ctx(), in, "Continue? (Y/n): ").value(), want);
    EXPECT_EQ(tc.out(), "Continue? (Y/n): ");
  }
  TestContext tc;
  std::istringstream in("n\ny\n");
  EXPECT_FALSE(confirmYesNo(tc.ctx(), in, "a ").value());
  EXPECT_TRUE(confirmYesNo(tc.ctx(), in, "b ").value());  // one line per question
}

TEST(Terminal, StdinTests) {
  TestContext tc;
  // The two flags are given opposite values and then swapped, so a function reading the wrong one
  // fails.
  tc.ctx().io.in_is_char_device = true;
  tc.ctx().io.in_is_terminal = false;
  EXPECT_TRUE(isInteractive(tc.ctx()));
  EXPECT_FALSE(isTTY(tc.ctx()));
  tc.ctx().io.in_is_char_device = false;
  tc.ctx().io.in_is_terminal = true;
  EXPECT_FALSE(isInteractive(tc.ctx()));
  EXPECT_TRUE(isTTY(tc.ctx()));
}

TEST(ReadInputLine, StripsLineEndingsAndStopsAtEndOrOverlongLine) {
  TestContext tc("one\r\ntwo\n\nlast");
  std::string line;
  // An empty line is a true result with empty text, which sets it apart from the end of input
  // below. "last" has no line feed and is still returned.
  for (const char* want : {"one", "two", "", "last"}) {
    ASSERT_TRUE(ReadInputLine(tc.ctx(), tc.ctx().io.in, line).value());
    EXPECT_EQ(line, want);
  }
  EXPECT_FALSE(ReadInputLine(tc.ctx(), tc.ctx().io.in, line).value());
  // One byte over the limit.
  std::istringstream huge(std::string(64 * 1024 + 1, 'x') + "\n");
  EXPECT_FALSE(ReadInputLine(tc.ctx(), huge, line).value());
}

}  // namespace
}  // namespace kestal::prompt
