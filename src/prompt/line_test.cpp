// Line-mode prompts: defaults in brackets, "?" help, retries, end of input.
#include <gtest/gtest.h>

#include <sstream>

#include "prompt/line.h"
#include "support/terminal.h"

namespace kestal::prompt {
namespace {

// Runs the line prompts on string streams, so input is taken through the plain getline path
// without a terminal or cancellation. Each table case checks the returned value, and also the
// exact output, which shows how often the question, the help or the refusal was printed. Inputs
// that stop early rely on the end of input giving the default.
TEST(LineReader, WholeLinesOnly) {
  std::istringstream in("one\r\ntwo\npartial");
  LineReader r(in);
  EXPECT_EQ(r.ReadLine().value(), "one\r");
  EXPECT_EQ(r.ReadLine().value(), "two");
  auto last = r.ReadLine();
  ASSERT_FALSE(last.has_value());
  EXPECT_TRUE(last.error().Is(support::EndOfInput())) << "a line without a line feed is dropped";
}

TEST(ReadLine, DefaultHelpAndTrim) {
  struct Case {
    const char* input;
    const char* def;
    const char* want;
    const char* out;
  };
  // "half" has no line feed, so it is dropped and the default "w" is returned. The help cases
  // print the prompt twice, as the question is asked again after the help text.
  const Case cases[] = {
      {"  Weather Bot \n", "w", "Weather Bot", "Name [w] (? for help): "},
      {"\n", "w", "w", "Name [w] (? for help): "},
      {"", "w", "w", "Name [w] (? for help): "},
      {"half", "w", "w", "Name [w] (? for help): "},
      {"?\nx\n", "", "x", "Name (? for help): Some help.\n\nName (? for help): "},
      {" ? \n\n", "", "", "Name (? for help): Some help.\n\nName (? for help): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::istringstream in(c.input);
    std::ostringstream out;
    LineReader r(in);
    EXPECT_EQ(readLine(r, out, "Name", c.def, "Some help.").value(), c.want);
    EXPECT_EQ(out.str(), c.out);
  }
}

TEST(ReadInt, RetriesUntilANumberAtLeastTheMinimum) {
  const std::string p = "Max concurrent tasks [1] (? for help): ";
  const std::string bad = "  Must be a number >= 1\n";
  // For "two", "-3" and " 12 " the first does not parse, the second is below the minimum and the
  // third is trimmed and accepted, hence three prompts with two refusals between them.
  const struct {
    std::string input;
    int want;
    std::string out;
  } cases[] = {
      {"4\n", 4, p},
      {"\n", 1, p},
      {"0\n7\n", 7, p + bad + p},
      {"two\n-3\n 12 \n", 12, p + bad + p + bad + p},
      {"?\n\n", 1, p + "Help.\n\n" + p},
      {"5x\n", 1, p + bad + p},  // then end of input: the default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::istringstream in(c.input);
    std::ostringstream out;
    LineReader r(in);
    // Default and minimum are both 1, so the 1 expected after "5x" is the default taken at the end
    // of input.
    EXPECT_EQ(readInt(r, out, "Max concurrent tasks", 1, 1, "Help.").value(), c.want);
    EXPECT_EQ(out.str(), c.out);
  }
}

TEST(ReadConfirm, YesOnlyForYOrYes) {
  struct Case {
    const char* input;
    bool def;
    bool want;
  };
  // "nope" is paired with a default of yes to show that an unknown answer does not fall back to
  // the default.
  const Case cases[] = {
      {"nope\n", true, false}, {"YES\n", false, true},  {"\n", true, true},
      {"\n", false, false},    {" Y \n", false, true},  {"", true, true},
      {"n\n", true, false},    {"?\ny\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::istringstream in(c.input);
    std::ostringstream out;
    LineReader r(in);
    EXPECT_EQ(readConfirm(r, out, "Enable streaming?", c.def, "Help.").value(), c.want);
    const std::string prompt =
        std::string("Enable streaming? [") + (c.def ? "Y/n" : "y/N") + "] (? for help): ";
    // Only the input that starts with a question mark expects the help text and a second prompt.
    const bool asked_twice = std::string(c.input).starts_with("?");
    EXPECT_EQ(out.str(), asked_twice ? prompt + "Help.\n\n" + prompt : prompt);
  }
}

TEST(LinePrompts, ReadErrorsPassThrough) {
  std::istringstream in("x\n");
  // With badbit set nothing can be read, and ReadLine reports a read error. Taken for an end of
  // input, it would make each prompt return its default and so have a value. The bit stays set, so
  // one reader serves all three checks.
  in.setstate(std::ios::badbit);
  std::ostringstream out;
  LineReader r(in);
  EXPECT_FALSE(readLine(r, out, "Name", "d", "").has_value());
  EXPECT_FALSE(readInt(r, out, "N", 1, 1, "").has_value());
  EXPECT_FALSE(readConfirm(r, out, "Ok?", true, "").has_value());
}

}  // namespace
}  // namespace kestal::prompt
