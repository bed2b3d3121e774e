// The init wizard: both flows with answers typed, piped, given in advance, or refused.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "prompt/raw_input.h"
#include "scaffold/wizard.h"
#include "testing/fake_console.h"

namespace kestal::scaffold {
namespace {

using namespace prompt;

// A wizard over a fake console whose line input is `lines`.
struct Fixture {
  // The terminal flag is set in the body, after `wio` is already built from the console. That
  // works because the wizard looks at the flag when a flow runs: the tests that pass false get the
  // piped behaviour.
  explicit Fixture(std::string lines, bool terminal = true) : in(std::move(lines)) {
    fc.terminal().is_terminal = terminal;
  }
  WizardIo& io() { return wio; }
  std::string out() { return fc.output().str(); }

  // Declaration order matters here: `reader` is built from `in`, and `wio` from both `fc` and
  // `reader`, so moving one above what it needs would use an object before its construction.
  testing::FakeConsole fc;
  std::istringstream in;
  LineReader reader{in};
  WizardIo wio{fc.console(), reader, "Acme Network"};
};

// Expected lines come from summaryLine itself, so tests using this check that a label and value
// were shown, not how the line is formatted.
std::string Summary(const std::string& label, const std::string& value) {
  return summaryLine(label, value);
}

TEST(ValidateProjectName, Rules) {
  // An empty second member means the name is accepted. "." and ".." consist of permitted
  // characters, so the character rule would let them through; they need refusals of their own.
  const std::pair<const char*, const char*> cases[] = {
      {"my.app-1_x", ""},
      {"", "name is required"},
      {".", "name cannot be \".\""},
      {"..", "name cannot be \"..\""},
      {"my app", "use only letters, numbers, '.', '-', and '_' (no spaces or slashes)"},
      {"a/b", "use only letters, numbers, '.', '-', and '_' (no spaces or slashes)"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    auto got = ValidateProjectName(name);
    EXPECT_EQ(got.has_value() ? "" : got.error().what(), want);
  }
}

TEST(WizardHelpers, ModeAndContains) {
  // Index 1 is the consumer entry and other numbers fall back to provider, including 7, which is
  // outside a two-entry list.
  EXPECT_EQ(modeFromIndex(1), "consumer");
  EXPECT_EQ(modeFromIndex(0), "provider");
  EXPECT_EQ(modeFromIndex(7), "provider");
  EXPECT_TRUE(containsString({"a", "b"}, "b"));
  EXPECT_FALSE(containsString({"a", "b"}, "c"));
}

TEST(RunWizard, EverythingGivenAsksNothing) {
  Fixture f("");
  // The line input is empty and no keys are typed, so a question asked by mistake would have
  // nothing to read. The empty call list at the end also shows that raw mode was not entered.
  auto c = RunWizard(f.io(), "my_agent", "python", "consumer");
  ASSERT_TRUE(c.has_value()) << c.error().what();
  EXPECT_EQ(f.out(), "+ Mode: Consumer\n+ Language: Python\n");
  EXPECT_EQ(c->Name, "my_agent");
  EXPECT_EQ(c->Mode, "consumer");
  EXPECT_EQ(c->Description, "my_agent consumer");
  EXPECT_EQ(c->DisplayName, "");
  EXPECT_EQ(c->Language, "python");
  // A consumer skips the provider questions, and their fields stay at zero or empty instead of
  // taking the provider defaults of 1 and "request".
  EXPECT_EQ(c->Concurrency, 0);
  EXPECT_TRUE(c->TaskKinds.empty());
  EXPECT_TRUE(f.fc.terminal().calls.empty());

  Fixture g("");
  // An invalid name given in advance ends the flow with an error, whereas one typed at the prompt
  // is refused and asked for again.
  EXPECT_EQ(RunWizard(g.io(), "bad name", "", "").error().what(),
            "agentName must contain only alphanumeric characters and underscores");
}

TEST(RunWizard, PipedProviderTakesEveryDefault) {
  // "?" prints the help, the blank line and "bad-name" (for its hyphen) are refused, and
  // "my_agent" is accepted. The input then ends, so the six remaining questions take their
  // defaults.
  Fixture f("?\n\nbad-name\nmy_agent\n", /*terminal=*/false);
  auto c = RunWizard(f.io(), "", "", "");
  ASSERT_TRUE(c.has_value()) << c.error().what();
  const std::string ask = "Agent name (letters, numbers, underscores, ? for help): ";
  // Piped answers are not echoed, so prompts answered by default follow one another on a single
  // line. No prompt for mode, language or task kind appears: without a terminal these lists are
  // skipped and provider, python and "request" are used.
  EXPECT_EQ(f.out(),
            ask +
                "  A unique identifier for your agent on Acme Network.\n"
                "  Must contain only letters, numbers, and underscores (e.g. my_weather_agent).\n"
                "  This becomes the agentName in your agent-card.json and is how other agents\n"
                "  and consumers find yours.\n\n" +
                ask + "  Name is required.\n" + ask +
                "  Invalid: agentName must contain only alphanumeric characters and underscores\n" +
                ask +
                "Display name [my_agent] (? for help): "
                "Description [my_agent agent] (? for help): "
                "Max concurrent tasks [1] (? for help): "
                "Expected instances [1] (? for help): "
                "Enable streaming? [y/N] (? for help): "
                "Add Docker support? [y/N] (? for help): ");
  EXPECT_EQ(c->Name, "my_agent");
  EXPECT_EQ(c->Mode, "provider");
  EXPECT_EQ(c->DisplayName, "my_agent");
  EXPECT_EQ(c->Description, "my_agent agent");
  EXPECT_EQ(c->Language, "python");
  EXPECT_EQ(c->Concurrency, 1);
  EXPECT_EQ(c->ExpectedInstances, 1);
  EXPECT_FALSE(c->Streaming);
  EXPECT_EQ(c->TaskKinds, std::vector<std::string>{"request"});
  EXPECT_FALSE(c->Docker);

  Fixture ended("", false);
  // The name has no default, so the end of input is an error here rather than an answer, and the
  // question is not repeated.
  EXPECT_EQ(RunWizard(ended.io(), "", "", "").error().what(), "name is required");
}

TEST(RunWizard, TerminalProviderWithArrowKeys) {
  // Text questions read these lines while the lists read the keys below, so the two scripts
  // advance independently. In order the lines answer display name, description, concurrent tasks,
  // instances, streaming and Docker. The description is expected back without its outer spaces,
  // and "YES" counts like "y".
  Fixture f("Weather Bot\n  Tells the weather \n3\n2\ny\nYES\n");
  // Mode: Provider; Language: down to Node; Task kind: down twice to both.
  f.fc.keys().Type("\r\x1b[B\r\x1b[B\x1b[B\r");
  auto c = RunWizard(f.io(), "weather", "", "");
  ASSERT_TRUE(c.has_value()) << c.error().what();
  EXPECT_EQ(c->Mode, "provider");
  EXPECT_EQ(c->DisplayName, "Weather Bot");
  EXPECT_EQ(c->Description, "Tells the weather");
  EXPECT_EQ(c->Language, "node");
  EXPECT_EQ(c->Concurrency, 3);
  EXPECT_EQ(c->ExpectedInstances, 2);
  EXPECT_TRUE(c->Streaming);
  // The third list entry, "both", is stored as two separate kinds, not as a word of its own.
  EXPECT_EQ(c->TaskKinds, (std::vector<std::string>{"request", "pipe"}));
  EXPECT_TRUE(c->Docker);
  const std::string out = f.out();
  for (const auto& line :
       {Summary("Mode", "Provider"), Summary("Language", "Node"), Summary("Task kind", "both")}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  EXPECT_NE(out.find("Display name [weather] (? for help): "), std::string::npos);
  EXPECT_TRUE(f.fc.terminal().Restored());
}

TEST(RunWizard, ListErrorEndsTheFlow) {
  Fixture f("");
  // Closing the key input before a key arrives makes the first list fail. The error must reach the
  // caller unchanged, with no fallback to the list's default entry.
  f.fc.keys().End();
  auto c = RunWizard(f.io(), "weather", "", "");
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(support::EndOfInput()));
}

TEST(RunWebappWizard, TerminalCollectsAgentsWithSearch) {
  // "my app" is refused for its space, so the name question appears twice and "shop" answers the
  // second.
  Fixture f("my app\nshop\n");
  // The six \x7f bytes are backspaces that erase the six characters of "acme/x", leaving an empty
  // field for "summarizer". With no suggestion source, Enter takes the typed text as the agent
  // name.
  f.fc.keys().Type(
      "translator\r"
      "y"
      "translator\r"  // a second time: not added again
      "y"
      "acme/x\r"  // refused: stays open
      "\x7f\x7f\x7f\x7f\x7f\x7fsummarizer\r"
      "\r");  // "Add another agent?" defaults to no
  support::CancelToken cancel;
  auto c = RunWebappWizard(f.io(), cancel, nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().what();
  EXPECT_EQ(c->Mode, "webapp");
  EXPECT_EQ(c->Name, "shop");
  EXPECT_EQ(c->Agents, (std::vector<std::string>{"translator", "summarizer"}));
  EXPECT_EQ(c->Language, "");
  const std::string out = f.out();
  // The name prompts end their lines with \n alone, but from the agent heading on lines end with
  // \r\n, because in raw mode a terminal does not add the carriage return.
  EXPECT_TRUE(out.starts_with(
      "Web app name (? for help): "
      "  Invalid: use only letters, numbers, '.', '-', and '_' (no spaces or slashes)\n"
      "Web app name (? for help): "
      "\r\nAdd the agents this web app will call (esc when done):\r\n"));
  EXPECT_NE(out.find(Summary("Agent to use", "translator") + "Add another agent? [y/N]: y\r\n"),
            std::string::npos);
  EXPECT_NE(out.find("  translator already added.\r\n"), std::string::npos);
  // The refusal is drawn in red inside the open search, and the typed text remains there for
  // editing.
  EXPECT_NE(out.find("\033[31magentName must contain only alphanumeric characters and "
                     "underscores\033[0m"),
            std::string::npos);
  // The last bytes make the cursor visible again. Enter on its own echoes no letter, so a bare
  // line end follows the question.
  EXPECT_TRUE(out.ends_with("Add another agent? [y/N]: \r\n\033[?25h"));
  // One raw session spans all the searches and the questions between them; the saved mode is put
  // back once, at the end.
  EXPECT_EQ(f.fc.terminal().calls, (std::vector<std::string>{"raw", "restore:cooked"}));
}

TEST(RunWebappWizard, EscapeCancelsFirstAndFinishesLater) {
  support::CancelToken cancel;
  {
    Fixture f("shop\n");
    // Arrow keys also begin with the Escape byte, as in "\x1b[B", so a lone one is ambiguous until
    // the next byte shows that no sequence follows. With no agent chosen yet, Escape abandons the
    // whole flow.
    f.fc.keys().Type("\x1bx");  // Escape, told apart by the byte after it
    auto c = RunWebappWizard(f.io(), cancel, nullptr);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().Is(errCanceled()));
    EXPECT_EQ(c.error().what(), "canceled");
    EXPECT_TRUE(f.fc.terminal().Restored());
  }
  {
    Fixture f("shop\n");
    // Here "y" opens a second search and Escape closes it. One agent is already held, so the flow
    // succeeds with that agent instead of reporting a cancellation.
    f.fc.keys().Type("alpha\ry\x1bx");
    auto c = RunWebappWizard(f.io(), cancel, nullptr);
    ASSERT_TRUE(c.has_value()) << c.error().what();
    EXPECT_EQ(c->Agents, std::vector<std::string>{"alpha"});
    EXPECT_TRUE(f.fc.terminal().Restored());
  }
  {
    Fixture f("shop\n");
    f.fc.keys().Type("alpha\r\x1bx");  // Escape at "Add another agent?" finishes too
    auto c = RunWebappWizard(f.io(), cancel, nullptr);
    ASSERT_TRUE(c.has_value()) << c.error().what();
    EXPECT_EQ(c->Agents, std::vector<std::string>{"alpha"});
  }
  {
    Fixture f("shop\n");
    // Losing the input is not the same as Escape: even with "alpha" already chosen the flow fails,
    // and the terminal must still be restored.
    f.fc.keys().Type("alpha\ry");
    f.fc.keys().End();
    auto c = RunWebappWizard(f.io(), cancel, nullptr);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().Is(support::EndOfInput()));
    EXPECT_TRUE(f.fc.terminal().Restored());
  }
}

TEST(RunWebappWizard, StopsAtTwentyFiveAgents) {
  Fixture f("shop\n");
  std::string keys;
  for (int i = 1; i <= 25; ++i) {
    // A "y" follows the first 24 names. The 25th gets none, since reaching the limit ends the flow
    // without another question.
    keys += "a" + std::to_string(i) + "\r" + (i < 25 ? "y" : "");
  }
  f.fc.keys().Type(keys);
  f.fc.keys().End();  // a 26th question would meet the end of input
  support::CancelToken cancel;
  auto c = RunWebappWizard(f.io(), cancel, nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().what();
  ASSERT_EQ(c->Agents.size(), 25u);
  EXPECT_EQ(c->Agents.back(), "a25");
  const std::string out = f.out();
  size_t asked = 0;
  // The search resumes one character past the previous match, so a question is not counted twice.
  // 25 agents leave 24 questions between them.
  for (size_t at = out.find("Add another agent?"); at != std::string::npos;
       at = out.find("Add another agent?", at + 1)) {
    ++asked;
  }
  EXPECT_EQ(asked, 24u);
}

TEST(RunWebappWizard, SearchUsesTheGivenSource) {
  Fixture f("shop\n");
  std::vector<std::string> asked;
  // The source returns the same row whatever the query and records what it was asked, so the test
  // can tell which texts led to a search.
  SuggestFunc suggest = [&](const support::CancelToken&,
                            std::string_view q) -> Expected<std::vector<Suggestion>> {
    asked.emplace_back(q);
    return std::vector<Suggestion>{{"translator", "Translator"}};
  };
  support::CancelToken cancel;
  // The wizard blocks while waiting for keys, so it runs on a second thread while this one plays
  // the user, the clock and the task queue. The waits on the output keep the two in step.
  auto result =
      std::async(std::launch::async, [&] { return RunWebappWizard(f.io(), cancel, suggest); });
  ASSERT_NE(f.fc.output().WaitFor("(esc when done):\r\n"), std::string::npos);
  f.fc.keys().Type("tr");
  // Both letters must be on screen before the fake clock moves, or the delay could be measured
  // without them. Advancing 180 ms then makes the search due, and RunNext carries it out.
  ASSERT_NE(f.fc.output().WaitFor("  > tr\033[7m"), std::string::npos);
  f.fc.timers().Advance(std::chrono::milliseconds(180));
  f.fc.tasks().RunNext();
  ASSERT_NE(f.fc.output().WaitFor("      translator \033[2m— Translator\033[0m\r\n"),
            std::string::npos);
  // Down moves from the typed text to the suggested row, the first Enter picks it, and the second
  // answers "Add another agent?" with its default, no.
  f.fc.keys().Type("\x1b[B\r\r");
  auto c = result.get();
  ASSERT_TRUE(c.has_value()) << c.error().what();
  EXPECT_EQ(c->Agents, std::vector<std::string>{"translator"});
  // A single query for "tr" shows that typing the two letters in a row did not cause a separate
  // search for "t".
  EXPECT_EQ(asked, std::vector<std::string>{"tr"});
}

TEST(RunWebappWizard, PipedAnswersUseLinePrompts) {
  // The blank line is refused as an app name and "shop" taken. Of the five agent answers "bad/x"
  // is refused, "alpha" added, its repeat reported, "beta" added, and the blank ends the list.
  Fixture f("\nshop\nbad/x\nalpha\nalpha\nbeta\n\n", /*terminal=*/false);
  support::CancelToken cancel;
  auto c = RunWebappWizard(f.io(), cancel, nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().what();
  EXPECT_EQ(c->Agents, (std::vector<std::string>{"alpha", "beta"}));
  const std::string ask = "Agent name (blank to finish) (? for help): ";
  EXPECT_EQ(f.out(),
            "Web app name (? for help):   Invalid: name is required\n"
            "Web app name (? for help): " +
                ask +
                "  Invalid: agentName must contain only alphanumeric characters and underscores\n" +
                ask + ask + "  alpha already added.\n" + ask + ask);

  Fixture ended("", false);
  EXPECT_EQ(RunWebappWizard(ended.io(), cancel, nullptr).error().what(), "name is required");
}

TEST(CollectAgentsPlain, LimitAndAtLeastOne) {
  std::string lines;
  // One name more than the limit is supplied. The output must end with the limit notice, so no
  // 26th prompt follows it.
  for (int i = 1; i <= 26; ++i) {
    lines += "a" + std::to_string(i) + "\n";
  }
  std::istringstream in(lines);
  std::ostringstream out;
  LineReader r(in);
  auto agents = collectAgentsPlain(r, out);
  ASSERT_TRUE(agents.has_value());
  EXPECT_EQ(agents->size(), 25u);
  EXPECT_TRUE(out.str().ends_with("  Reached the 25-agent limit.\n"));

  // A blank line finishes the list only once it holds an agent; here it is refused. "?" prints the
  // help, and the third prompt meets the end of input, which becomes an error instead of an
  // endless repeat.
  std::istringstream empty("\n?\n");
  std::ostringstream out2;
  LineReader r2(empty);
  auto none = collectAgentsPlain(r2, out2);
  ASSERT_FALSE(none.has_value()) << "the end of input cannot answer again";
  const std::string ask = "Agent name (blank to finish) (? for help): ";
  EXPECT_EQ(out2.str(),
            ask + "  At least one agent is required.\n" + ask +
                "  The bare name(s) of the Kestal agent(s) this page will call (e.g. "
                "'translator').\n  Start typing to search the registry — public agents plus any "
                "private ones\n  your account can access. You can add several agents to one "
                "page.\n\n" +
                ask);
}

}  // namespace
}  // namespace kestal::scaffold
