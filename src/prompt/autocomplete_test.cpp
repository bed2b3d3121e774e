// The autocomplete model and drawing, and the autocomplete prompt loop: debounce, minimum
// query length, latest-wins results, validation; all on injected timers and tasks.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <sstream>

#include "prompt/autocomplete.h"
#include "prompt/raw_input.h"
#include "testing/fake_console.h"
#include "testing/screen.h"

namespace kestal::prompt {
namespace {

using std::chrono::milliseconds;

// The bytes every draw begins with: hide the cursor, erase downwards, then the hint row.
constexpr const char* kHead =
    "\033[?25l\r\033[J\033[1mAgent to use\033[0m \033[2m(type to search, ↑↓ pick, enter accept, "
    "esc cancel)\033[0m\r\n";

// Draws at the default width of 80, where the lines of the exact-bytes test take one row each, so
// the number in the final cursor-up equals the number of lines.
std::string Render(const AutocompleteModel& m, std::string_view message = "") {
  std::ostringstream out;
  renderAutocomplete(out, "Agent to use", m, message);
  return out.str();
}

// The labels are empty, so a drawn row holds the bare value.
std::vector<Suggestion> Named(std::initializer_list<const char*> values) {
  std::vector<Suggestion> out;
  for (const char* v : values) {
    out.push_back({v, ""});
  }
  return out;
}

TEST(AutocompleteRender, ExactBytes) {
  AutocompleteModel m = newACModel();
  // Two rows to climb, the hint and the empty input line.
  EXPECT_EQ(Render(m), std::string(kHead) + "  > \033[7m \033[0m\r\n\033[2A");

  m.query = "tr";
  // The three ways a label can stand to its value: different, empty and equal. Only the first is
  // drawn with its label.
  m.sugg = {{"translator", "Translator"}, {"trivia", ""}, {"tr2", "tr2"}};
  m.cursor = 0;
  // Hint, input, three suggestions and the message make six rows. With the highlight on a
  // suggestion, the input line has no cursor block.
  EXPECT_EQ(Render(m, "bad name"),
            std::string(kHead) +
                "  > tr\r\n"
                "    \033[36m› translator \033[2m— Translator\033[0m\033[0m\r\n"
                "      trivia\r\n"
                "      tr2\r\n"
                "  \033[31mbad name\033[0m\r\n"
                "\033[6A");
  EXPECT_EQ(summaryLine("Agent to use", "translator"),
            "\033[32m+\033[0m \033[1mAgent to use\033[0m: \033[36mtranslator\033[0m\r\n");
}

// Long lines wrap on a narrow terminal; drawn again and again, the prompt stays where it
// started and the line above it survives.
TEST(AutocompleteRender, RedrawsInPlaceOnNarrowTerminals) {
  AutocompleteModel m = newACModel();
  // These characters take two columns each but three bytes in UTF-8, so rows counted from bytes
  // would come out wrong.
  m.query = "\u7ffb\u8a33";
  m.sugg = {{"translator", "Translates text between forty languages, quickly"},
            {"transcriber",
             "\u97f3\u58f0\u3092\u6587\u5b57\u306b\u3059\u308b\u30a8\u30fc"
             "\u30b8\u30a7\u30f3\u30c8"}};
  // The hint line is 64 columns wide: at 20 columns it wraps onto four rows, at 33 and 50 onto
  // two, and at 80 it fits on one.
  for (const int width : {20, 33, 50, 80}) {
    SCOPED_TRACE(width);
    testing::Screen screen(width, 40);
    // This row shows a count that is too high: the next draw would start on it and erase it.
    screen.Write("$ above\r\n");
    screen.MoveTo(1, 0);
    // Three draws over each other. The last one adds a message, so the height of the prompt
    // changes between draws.
    for (int cursor = -1; cursor < 2; ++cursor) {
      m.cursor = cursor;
      std::ostringstream out;
      renderAutocomplete(out, "Agent to use", m, cursor == 1 ? "a message long enough to wrap" : "",
                         width);
      screen.Write(out.str());
      EXPECT_EQ(screen.cursor_row(), 1);
    }
    EXPECT_EQ(screen.Row(0), "$ above");
    EXPECT_EQ(screen.highest_row(), 1);
  }
}

TEST(AutocompleteModel, ResultsAndCursorRules) {
  AutocompleteModel m = newACModel();
  EXPECT_EQ(m.cursor, -1);
  m.insert(U'a');
  m.insert(U'b');
  m.setResults("a", Named({"stale"}));
  EXPECT_TRUE(m.sugg.empty()) << "results for an older text are dropped";

  // Ten results are cut to kMaxShown, so the last one kept is the eighth, s7.
  m.setResults("ab", Named({"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"}));
  ASSERT_EQ(m.sugg.size(), 8u);
  EXPECT_EQ(m.sugg.back().Value, "s7");

  m.moveUp();
  EXPECT_EQ(m.cursor, -1) << "up on the input line stays";
  // Eight presses bring the cursor from -1 to 7; the other two must change nothing.
  for (int i = 0; i < 10; ++i) {
    m.moveDown();
  }
  EXPECT_EQ(m.cursor, 7) << "down stops on the last suggestion";
  EXPECT_EQ(m.selected(), "s7");

  // The cursor stood at 7 and the new list has two entries, so it lands on 2 - 1 = 1.
  m.setResults("ab", Named({"x", "y"}));
  EXPECT_EQ(m.cursor, 1) << "the cursor is pulled back into a shorter list";
  m.setResults("ab", {});
  EXPECT_EQ(m.cursor, -1);

  m.setResults("ab", Named({"x", "y"}));
  m.moveDown();
  m.moveUp();
  EXPECT_EQ(m.cursor, -1) << "up from the first suggestion returns to the input line";
  m.moveDown();
  m.insert(U' ');
  EXPECT_EQ(m.cursor, -1) << "typing returns to the input line";
  EXPECT_EQ(m.sugg.size(), 2u) << "typing keeps the suggestions on display";
  // Set directly, which leaves the cursor at -1 from the insert above, so selected() takes the
  // trimmed text.
  m.query = "  ab ";
  EXPECT_EQ(m.selected(), "ab");
  // Trimming applies to the answer only: the query still has its outer spaces, and backspace takes
  // just the last one.
  m.backspace();
  EXPECT_EQ(m.query, "  ab");
  // The last character is two bytes long, and one backspace has to take both.
  m.query = "caf\xc3\xa9";
  m.backspace();
  EXPECT_EQ(m.query, "caf") << "backspace removes a whole character";
}

// Runs an autocomplete prompt on a thread while the test types and advances time.
class AutocompleteLoop : public ::testing::Test {
 protected:
  // The source and the validator are copied into the task, so they may be temporaries in the
  // caller. Whatever a lambda captures by reference must still live until Finish() returns.
  void Start(SuggestFunc suggest,
             std::function<Expected<void>(std::string_view)> validate = nullptr) {
    in_ = newRawInput(fc_.console());
    ASSERT_NE(in_, nullptr);
    // The explicit policy forces a thread. With the default one the prompt could be put off until
    // get(), and the test would wait for a drawing that never starts.
    result_ = std::async(std::launch::async, [this, suggest, validate] {
      return in_->autocomplete(cancel_, "Agent to use", suggest, validate);
    });
  }
  // Types bytes and waits until the prompt has drawn `shown`; returns where it ended.
  size_t TypeAndWait(std::string_view bytes, std::string_view shown) {
    // Taken before the keys are typed, so an equal drawing from earlier cannot satisfy the wait.
    const size_t mark = fc_.output().size();
    fc_.keys().Type(bytes);
    const size_t end = fc_.output().WaitFor(shown, mark);
    // A non-fatal check, because the fatal ones work only in functions that return void.
    EXPECT_NE(end, std::string::npos) << "never drew: " << shown;
    return end;
  }
  // A source that answers each query with its text plus "-a" .. and records it.
  SuggestFunc Recording() {
    return [this](const support::CancelToken&,
                  std::string_view q) -> Expected<std::vector<Suggestion>> {
      std::lock_guard lock(mu_);
      queries_.emplace_back(q);
      return std::vector<Suggestion>{{std::string(q) + "-a", ""}, {std::string(q) + "-b", "B"}};
    };
  }
  // get() waits until the prompt has returned, so the input is closed only after its last use. A
  // future gives its value once, so call this once for each Start().
  Expected<std::string> Finish() {
    auto r = result_.get();
    in_->close();
    return r;
  }

  testing::FakeConsole fc_;
  support::CancelToken cancel_;
  std::unique_ptr<RawInput> in_;
  // Declared after the console, the token and the input, so it is destroyed before them: a future
  // from std::async waits in its destructor for the thread that uses all three.
  std::future<Expected<std::string>> result_;
  std::mutex mu_;
  std::vector<std::string> queries_;
};

TEST_F(AutocompleteLoop, DebouncesAndSkipsShortQueries) {
  Start(Recording());
  TypeAndWait("t", "  > t\033[7m");
  fc_.timers().Advance(milliseconds(180));  // one byte: no query
  TypeAndWait("r", "  > tr\033[7m");
  EXPECT_EQ(fc_.tasks().Pending(), 0u);
  // The wait counts from the last key: 179 ms and 1 ms add up to the 180 ms after which the query
  // for "tr" starts.
  fc_.timers().Advance(milliseconds(179));
  fc_.timers().Advance(milliseconds(1));
  fc_.tasks().RunNext();
  // Four rows to climb: hint, input and two suggestions. Only tr-b has a label to show.
  ASSERT_NE(fc_.output().WaitFor(
                "  > tr\033[7m \033[0m\r\n      tr-a\r\n      tr-b \033[2m— B\033[0m\r\n\033[4A"),
            std::string::npos);

  // Erasing back to one character and waiting asks nothing; the suggestions stay.
  TypeAndWait("\x7f", "  > t\033[7m \033[0m\r\n      tr-a\r\n");
  fc_.timers().Advance(milliseconds(180));
  // The suggestions kept from "tr" can still be picked while the text is "t".
  TypeAndWait("\x1b[B", "  > t\r\n    \033[36m› tr-a\033[0m\r\n");
  EXPECT_EQ(fc_.tasks().Pending(), 0u);
  // Enter answers with the highlighted suggestion, not with the "t" on the input line.
  fc_.keys().Type("\r");
  EXPECT_EQ(Finish().value(), "tr-a");
  // "t" was on the input line twice for the full wait and was never asked.
  EXPECT_EQ(queries_, std::vector<std::string>{"tr"});
  // The prompt area is erased and the cursor shown again before the summary is written in its
  // place.
  EXPECT_TRUE(fc_.output().str().ends_with(
      "\r\033[J\033[?25h\033[32m+\033[0m \033[1mAgent to use\033[0m: \033[36mtr-a\033[0m\r\n"
      "\033[?25h"));
  EXPECT_EQ(fc_.terminal().calls, (std::vector<std::string>{"raw", "restore:cooked"}));
}

TEST_F(AutocompleteLoop, ResultForOlderTextIsNotShown) {
  Start(Recording());
  TypeAndWait("tra", "  > tra\033[7m");
  fc_.timers().Advance(milliseconds(180));
  // The query for "tra" must have started before the next key; a key typed earlier would restart
  // the wait, and the query would carry the longer text.
  ASSERT_TRUE(fc_.tasks().WaitPending(1));
  const size_t mark = TypeAndWait("n", "  > tran\033[7m \033[0m\r\n\033[2A");
  fc_.tasks().RunNext();  // the newest query, but for "tra"
  // The new drawing proves that the result has been handled. Without this wait, the check below
  // could pass merely because nothing had arrived yet.
  ASSERT_NE(fc_.output().WaitFor("\033[2A", mark), std::string::npos) << "drawn again";
  EXPECT_EQ(fc_.output().str().find("tra-a"), std::string::npos);
  fc_.keys().End();
  EXPECT_TRUE(Finish().error().Is(support::EndOfInput()));
}

TEST_F(AutocompleteLoop, OnlyTheNewestQueryIsShown) {
  // Answers by order of call, not by text. Both queries ask for "tra", so the text comparison in
  // setResults cannot tell them apart and the prompt has to know which one is newer.
  int calls = 0;
  Start([&](const support::CancelToken&, std::string_view) -> Expected<std::vector<Suggestion>> {
    return ++calls == 1 ? Named({"older"}) : Named({"newer"});
  });
  TypeAndWait("tra", "  > tra\033[7m");
  fc_.timers().Advance(milliseconds(180));
  // The text ends as it was, but the edits start the wait again, which leads to a second query.
  TypeAndWait("n\x7f", "  > tra\033[7m");  // the same text again
  fc_.timers().Advance(milliseconds(180));
  // Both queries have to be waiting before the first one runs, or it would still be the newest
  // when it returns.
  ASSERT_TRUE(fc_.tasks().WaitPending(2));
  fc_.tasks().RunNext();             // the first query returns after the second started
  TypeAndWait("\x1b[B", "\033[2A");  // a key the prompt draws after any result it took
  EXPECT_EQ(fc_.output().str().find("older"), std::string::npos);
  fc_.tasks().RunNext();
  ASSERT_NE(fc_.output().WaitFor("      newer\r\n"), std::string::npos);
  // Down moves from the input line to the first suggestion, and Enter accepts it.
  fc_.keys().Type("\x1b[B\r");
  EXPECT_EQ(Finish().value(), "newer");
}

TEST_F(AutocompleteLoop, AtMostEightAndUpReturnsToTheTypedText) {
  Start([](const support::CancelToken&, std::string_view) -> Expected<std::vector<Suggestion>> {
    return Named({"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"});
  });
  // The spaces are drawn as typed; they are trimmed only in the answer at the end.
  TypeAndWait(" ab ", "  >  ab \033[7m");
  fc_.timers().Advance(milliseconds(180));
  fc_.tasks().RunNext();
  // Hint, input and eight suggestions make ten rows.
  ASSERT_NE(fc_.output().WaitFor("      s7\r\n\033[10A"), std::string::npos);
  EXPECT_EQ(fc_.output().str().find("s8"), std::string::npos);
  TypeAndWait("\x1b[B", "    \033[36m› s0\033[0m\r\n");
  TypeAndWait("\x1b[A", "  >  ab \033[7m \033[0m\r\n      s0\r\n");
  // The highlight is back on the input line, so Enter answers with the typed text, " ab " trimmed
  // to "ab".
  fc_.keys().Type("\r");
  EXPECT_EQ(Finish().value(), "ab");
}

TEST_F(AutocompleteLoop, RefusedAnswersKeepThePromptOpen) {
  // Refuses only text with a slash, so empty text passes here and its refusal below is the
  // prompt's own.
  Start(nullptr, [](std::string_view v) -> Expected<void> {
    if (v.find('/') != std::string_view::npos) {
      return Fail("agentName must contain only alphanumeric characters and underscores");
    }
    return {};
  });
  TypeAndWait("\r",
              "  > \033[7m \033[0m\r\n  \033[31mEnter an agent name (type to search).\033[0m\r\n"
              "\033[3A");
  TypeAndWait("acme/x", "  > acme/x\033[7m \033[0m\r\n\033[2A");  // typing clears the message
  TypeAndWait("\r",
              "  > acme/x\033[7m \033[0m\r\n  \033[31magentName must contain only alphanumeric "
              "characters and underscores\033[0m\r\n\033[3A");
  fc_.timers().Advance(milliseconds(180));  // no source: nothing is asked
  // Six backspaces remove the six characters of "acme/x".
  TypeAndWait("\x7f\x7f\x7f\x7f\x7f\x7fok", "  > ok\033[7m");
  EXPECT_EQ(fc_.tasks().Pending(), 0u);
  fc_.keys().Type("\r");
  EXPECT_EQ(Finish().value(), "ok");
}

TEST_F(AutocompleteLoop, EscapeEndOfInputAndCtrlC) {
  Start(nullptr);
  TypeAndWait("x", "  > x\033[7m");
  // An Escape byte may also begin an arrow key, so the prompt has to wait before it can take it as
  // the Escape key.
  fc_.keys().Type("\x1b");
  // Time must not move before the escape wait is armed: the 50 ms would pass too early and the
  // prompt would never end.
  ASSERT_TRUE(fc_.timers().WaitArmed(2));  // the debounce and the escape wait
  fc_.timers().Advance(milliseconds(50));
  EXPECT_TRUE(Finish().error().Is(errCanceled()));
  EXPECT_TRUE(fc_.terminal().Restored());

  testing::FakeConsole other;
  auto in = newRawInput(other.console());
  // All keys are typed ahead and Ctrl-C ends the prompt, so it can run on this thread.
  other.keys().Type("ab\x03");
  auto interrupted = in->autocomplete(cancel_, "Agent to use", nullptr, nullptr);
  ASSERT_FALSE(interrupted);
  // Callers can tell the two ways out apart: Ctrl-C carries an Interrupted detail, Escape is
  // errCanceled().
  EXPECT_NE(interrupted.error().Find<Interrupted>(), nullptr);
  EXPECT_FALSE(interrupted.error().Is(errCanceled()));
  // After the last drawing come only a line break and the cursor; unlike an accepted answer,
  // Ctrl-C does not erase the prompt.
  EXPECT_TRUE(other.output().str().ends_with("\033[2A\r\n\033[?25h"));
  EXPECT_EQ(other.terminal().calls, (std::vector<std::string>{"raw", "restore:cooked"}));
  in.reset();
  EXPECT_TRUE(other.output().str().ends_with("\r\n\033[?25h")) << "restored once, not twice";
}

TEST(RawConfirm, KeysAndExactOutput) {
  struct Case {
    const char* keys;
    bool def;
    bool want;
    const char* out;
  };
  // A letter answers at once, in either case, and is echoed in lower case. Other letters are
  // passed over, and Enter takes the default, the one shown as a capital.
  const Case cases[] = {
      {"y", false, true, "Add another agent? [y/N]: y\r\n"},
      {"N", true, false, "Add another agent? [Y/n]: n\r\n"},
      {"q\r", true, true, "Add another agent? [Y/n]: \r\n"},
      {"\r", false, false, "Add another agent? [y/N]: \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    testing::FakeConsole fc;
    auto in = newRawInput(fc.console());
    fc.keys().Type(c.keys);
    EXPECT_EQ(in->confirm("Add another agent?", c.def).value(), c.want);
    in->close();
    EXPECT_EQ(fc.output().str(), std::string(c.out) + "\033[?25h");
    EXPECT_EQ(fc.terminal().calls, (std::vector<std::string>{"raw", "restore:cooked"}));
  }
  testing::FakeConsole fc;
  auto in = newRawInput(fc.console());
  // The end of input is an error and does not count as taking the default.
  fc.keys().End();
  EXPECT_TRUE(in->confirm("Add another agent?", false).error().Is(support::EndOfInput()));
}

TEST(RawInput, NotATerminal) {
  testing::FakeConsole fc;
  fc.terminal().is_terminal = false;
  EXPECT_EQ(newRawInput(fc.console()), nullptr);
  fc.terminal().is_terminal = true;
  fc.terminal().raw_fails = true;
  EXPECT_EQ(newRawInput(fc.console()), nullptr);
  // Neither attempt recorded a switch to raw mode, so there is nothing to restore.
  EXPECT_TRUE(fc.terminal().calls.empty());
  EXPECT_EQ(fc.output().str(), "");
}

TEST(RawInput, DumbTerminalKeepsLineMode) {
  testing::FakeConsole fc;
  // Refused for the flag alone, before raw mode is tried.
  fc.console().dumb = true;
  EXPECT_EQ(newRawInput(fc.console()), nullptr);
  EXPECT_TRUE(fc.terminal().calls.empty());
  EXPECT_EQ(fc.output().str(), "");
}

}  // namespace
}  // namespace kestal::prompt
