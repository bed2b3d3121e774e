// The interactive `kestal init` on a pseudo-terminal: the project-kind question, both agent
// flows with arrow keys and defaults, help, the confirmation, Ctrl-C; and a character
// device that is not a terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "harness.h"
#include "testing/fake_server.h"
#include "testing/screen.h"

namespace kestal::e2e {
namespace {

namespace fs = std::filesystem;

// Drives the built command through scripted sessions, where a step pairs text awaited in the
// output with the bytes to type next. A test hands its steps to Run, directly or through RunPty or
// RunWizard, and gets back the exit status, stdout and stderr. It then compares these with exact
// strings, escape sequences included, and looks at what was written under work_. Steps are
// consumed in order, so a script must follow the wizard's questions one by one, including those
// asked again after help or a refused answer. The web-app tests add a fake registry, whose
// recorded requests show what was asked for and with which key.
constexpr const char* kDown = "\x1b[B";
constexpr const char* kUp = "\x1b[A";

// Builds the line that stands where a list was once it is answered: green plus, bold label, cyan
// value. The ending is "\r\n" because the pseudo-terminal turns a newline into both characters.
// Finding the whole string checks the chosen value and its styling together.
std::string Summary(const std::string& label, const std::string& value) {
  return "\033[32m+\033[0m \033[1m" + label + "\033[0m: \033[36m" + value + "\033[0m\r\n";
}

// A file that can't be opened yields an empty string, so a missing file shows up as a failed
// content check and not as an exception.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class InitWizardTest : public E2ETest {
 protected:
  // Takes both vectors by value so they can be moved into the invocation. It sets neither the
  // environment nor the terminal width; tests that depend on those fill in an Invocation
  // themselves.
  Outcome RunPty(std::vector<std::string> args, std::vector<PtyStep> keys) const {
    Invocation inv{std::move(args)};
    inv.pty = true;
    inv.keys = std::move(keys);
    // Bounds a run in which the wizard waits for a key that the script doesn't send.
    inv.timeout = std::chrono::seconds(30);
    return Run(inv);
  }
};

TEST_F(InitWizardTest, ProviderWithArrowKeysHelpAndDefaults) {
  // A bare "\r" accepts the default. Line prompts need Enter after "?", while the Mode list reacts
  // to the single key, and both stay open for a real answer after showing help. The task count of
  // 0 is refused and asked again, so the 4 belongs to the same question.
  const Outcome o = RunPty(
      {"init"},
      {
          {"What are you building?", "\r"},
          {"Agent name (letters, numbers, underscores, ? for help): ", "?\r"},
          {"and consumers find yours.", "my_agent\r"},
          {"\033[1mMode\033[0m", "?"},
          {"Choose Provider if you're unsure.", "\r"},
          {"Display name [my_agent] (? for help): ", "\r"},
          {"Description [my_agent agent] (? for help): ", "Says hello\r"},
          {"\033[1mLanguage\033[0m", std::string(kDown) + kDown + "\r"},  // down stops at Node
          {"Max concurrent tasks [1] (? for help): ", "0\r"},
          {"Must be a number >= 1", "4\r"},
          {"Expected instances [1] (? for help): ", "\r"},
          {"Enable streaming? [y/N] (? for help): ", "\r"},
          {"\033[1mTask kind\033[0m", std::string(kDown) + "\r"},
          {"Add Docker support? [y/N] (? for help): ", "\r"},
          {"Continue? (Y/n): ", "\r"},
      });
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find(Summary("What are you building?", "Agent")), std::string::npos);
  EXPECT_NE(o.out.find(Summary("Mode", "Provider")), std::string::npos);
  // Python is the default language, so this line proves that the arrow keys moved the selection
  // and that the second Down didn't wrap round to the top.
  EXPECT_NE(o.out.find(Summary("Language", "Node")), std::string::npos);
  EXPECT_NE(o.out.find(Summary("Task kind", "pipe")), std::string::npos);
  EXPECT_NE(o.out.find("  A unique identifier for your agent on Kestal Network."),
            std::string::npos);
  EXPECT_NE(o.out.find("This will create ./my_agent/ with your node project files."),
            std::string::npos);
  EXPECT_NE(o.out.find("Node agent 'my_agent' created!"), std::string::npos);
  // Every raw-mode list hid the cursor and showed it again.
  size_t hidden = 0;
  size_t shown = 0;
  // The search result is stored in at, and ++at moves one byte past the start of a match so the
  // next search can't find the same one again.
  for (size_t at = 0; (at = o.out.find("\033[?25l", at)) != std::string::npos; ++at) {
    ++hidden;
  }
  for (size_t at = 0; (at = o.out.find("\033[?25h", at)) != std::string::npos; ++at) {
    ++shown;
  }
  // The four lists are project kind, Mode, Language and Task kind. Text and yes/no questions are
  // line prompts and leave the cursor alone, and asking for help inside Mode doesn't add a second
  // pair.
  EXPECT_EQ(hidden, 4u);
  EXPECT_EQ(shown, 4u);
  // The card has to carry the typed description, not the offered default "my_agent agent".
  const std::string card = Slurp(work_.path() / "my_agent" / "agent-card.json");
  EXPECT_NE(card.find("my_agent"), std::string::npos);
  EXPECT_NE(card.find("Says hello"), std::string::npos);
  EXPECT_TRUE(fs::exists(work_.path() / "my_agent" / "package.json"));
}

TEST_F(InitWizardTest, ConsumerAsksNoProviderQuestions) {
  // The name step matches just the tail of its prompt. Confirmation comes right after Language, so
  // an extra provider question in between would receive no answer from this script.
  const Outcome o = RunPty({"init"}, {
                                         {"What are you building?", "\r"},
                                         {"? for help): ", "shop_client\r"},
                                         {"\033[1mMode\033[0m", std::string(kDown) + "\r"},
                                         {"\033[1mLanguage\033[0m", "\r"},
                                         {"Continue? (Y/n): ", "y\r"},
                                     });
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find(Summary("Mode", "Consumer")), std::string::npos);
  EXPECT_NE(o.out.find(Summary("Language", "Python")), std::string::npos);
  // These two stand for the provider branch: the first question it asks after Mode, and the first
  // one after Language.
  EXPECT_EQ(o.out.find("Display name"), std::string::npos);
  EXPECT_EQ(o.out.find("Max concurrent tasks"), std::string::npos);
  EXPECT_NE(o.out.find("Python consumer 'shop_client' created!"), std::string::npos);
  EXPECT_TRUE(fs::exists(work_.path() / "shop_client" / "main.py"));
}

TEST_F(InitWizardTest, NameAndFlagsSkipTheirQuestions) {
  // A name on the command line also settles the project kind as an agent, which leaves the
  // confirmation as the one question to answer.
  const Outcome o = RunPty({"init", "bot", "--mode", "consumer", "--language", "node"},
                           {{"Continue? (Y/n): ", "\r"}});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out.find("What are you building?"), std::string::npos);
  // Values given by flags are echoed without colour, unlike the Summary form used after a list.
  // Searching for both lines as one string also proves that nothing is printed between them.
  EXPECT_NE(o.out.find("+ Mode: Consumer\r\n+ Language: Node\r\n"), std::string::npos);
  EXPECT_NE(o.out.find("Node consumer 'bot' created!"), std::string::npos);
}

TEST_F(InitWizardTest, DeclinedConfirmationWritesNothing) {
  // Mode comes from its flag but Language doesn't, so that list still appears before the
  // confirmation is refused.
  const Outcome o = RunPty({"init", "bot", "--mode", "consumer"},
                           {{"\033[1mLanguage\033[0m", "\r"}, {"Continue? (Y/n): ", "no\r"}});
  EXPECT_EQ(o.status, 1);
  // Stderr ends in a plain "\n" while terminal output has "\r\n": the two streams are captured
  // apart, which lets this check compare the entire error.
  EXPECT_EQ(o.err, "Error: canceled\n");
  EXPECT_FALSE(fs::exists(work_.path() / "bot"));
}

TEST_F(InitWizardTest, ExistingDirectoryIsReportedAfterTheQuestions) {
  // The clash must exist before the run starts. The wizard still asks for the language, then stops
  // ahead of the confirmation, since there is nothing left to agree to.
  fs::create_directory(work_.path() / "bot");
  const Outcome o =
      RunPty({"init", "bot", "--mode", "consumer"}, {{"\033[1mLanguage\033[0m", "\r"}});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find(Summary("Language", "Python")), std::string::npos)
      << "the questions come first";
  EXPECT_EQ(o.out.find("Continue?"), std::string::npos);
  EXPECT_EQ(o.err, "Error: directory \"bot\" already exists\n");
}

TEST_F(InitWizardTest, CtrlCInAListEndsWithStatusOne) {
  // The bytes are Down, then Escape followed by x, which is no arrow key and must not end the
  // list, then 0x03, which is what Ctrl-C sends in raw mode.
  const Outcome o =
      RunPty({"init"}, {{"What are you building?", std::string(kDown) + "\x1bx\x03"}});
  EXPECT_EQ(o.status, 1);
  // The last bytes leave the current row, erase what remains of the list below it and show the
  // cursor again. Without the final sequence the user's shell would be left with a hidden cursor.
  EXPECT_TRUE(o.out.ends_with("\r\n\033[J\033[?25h")) << o.out;
  // Ctrl-C is silent, whereas answering no to the confirmation reports "canceled"; both exit with
  // status 1.
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(fs::is_empty(work_.path()));
}

// A list redraws itself in place at any width: after many arrow keys the output above it
// is still on the screen and the cursor never went above the list's first row. The hint's
// arrows are three bytes but one column each, which a byte count mistakes for a wrapped
// line at 60 columns.
TEST_F(InitWizardTest, ListRedrawsInPlaceInNarrowTerminals) {
  // Twenty keys alternate Down and Up, beginning with Down at i = 0 and ending with Up at i = 19.
  // The selection therefore returns to the first entry, Agent, after twenty redraws.
  std::string arrows;
  for (int i = 0; i < 20; ++i) {
    arrows += i % 2 == 0 ? kDown : kUp;
  }
  for (const int columns : {40, 60, 80}) {
    SCOPED_TRACE(columns);
    Invocation inv{{"init"}};
    inv.pty = true;
    inv.pty_columns = columns;
    // The second step presses Ctrl-C at the name prompt, which ends the run as soon as the list
    // under test has been answered.
    inv.keys = {{"What are you building?", arrows + "\r"}, {"? for help): ", "\x03"}};
    inv.timeout = std::chrono::seconds(30);
    const Outcome o = Run(inv);
    // Reaching the name prompt proves that the list was completed; replaying a shorter output
    // would say nothing about redrawing.
    ASSERT_NE(o.out.find("Agent name"), std::string::npos) << o.out;

    testing::Screen screen(columns, 24);
    // Fills rows 0 to 4 with known text. The list then starts on row 5, so a redraw that moves up
    // too far overwrites one of these rows.
    for (int row = 0; row < 5; ++row) {
      screen.Write("$ earlier output " + std::to_string(row) + "\r\n");
    }
    screen.MoveTo(5, 0);
    screen.Write(o.out);
    for (int row = 0; row < 5; ++row) {
      EXPECT_EQ(screen.Row(row), "$ earlier output " + std::to_string(row));
    }
    EXPECT_EQ(screen.highest_row(), 5);
    // Enter must collapse the list into a single summary on the row where it began. A redraw that
    // moved up too little would leave this line further down.
    EXPECT_EQ(screen.Row(5), "+ What are you building?: Agent");
  }
}

// NO_COLOR: the raw-mode lists still move the cursor, but no colour or bold is written.
TEST_F(InitWizardTest, NoColorDrawsListsWithoutColour) {
  Invocation inv{{"init"}};
  inv.pty = true;
  inv.env["NO_COLOR"] = "1";
  // With bold switched off the headings have no escape codes around them, so these steps wait for
  // "Mode (" and "Language (" instead of the styled text used elsewhere.
  inv.keys = {{"What are you building?", "\r"},
              {"? for help): ", "shop_client\r"},
              {"Mode (", std::string(kDown) + "\r"},
              {"Language (", "\r"},
              {"Continue? (Y/n): ", "y\r"}};
  inv.timeout = std::chrono::seconds(30);
  const Outcome o = Run(inv);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  // The pattern covers sequences ending in m, which set colour and weight. Cursor movement and
  // erasing end in other letters, so they pass here and are required by the checks that follow.
  EXPECT_FALSE(std::regex_search(o.out, std::regex("\x1b\\[[0-9;]*m"))) << o.out;
  EXPECT_NE(o.out.find("\033[?25l"), std::string::npos);
  // Moving up three rows fits a heading and two choices, the height of the lists in this script.
  EXPECT_NE(o.out.find("\033[3A"), std::string::npos);
  EXPECT_NE(o.out.find("\r\033[J+ Mode: Consumer\r\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Python consumer 'shop_client' created!"), std::string::npos);
  EXPECT_TRUE(fs::exists(work_.path() / "shop_client" / "main.py"));
}

// TERM=dumb: every list is a numbered one answered by typing, with the same defaults;
// nothing is drawn with escape sequences.
TEST_F(InitWizardTest, DumbTerminalAsksByNumber) {
  Invocation inv{{"init"}};
  inv.pty = true;
  inv.env["TERM"] = "dumb";
  // Typed lists need Enter even after "?". At the Mode question "?" prints help, 3 is outside 1 to
  // 2 and is refused, and 1 then picks Provider. Later 2 picks Node, and the empty answer to the
  // three-way list takes its first entry.
  inv.keys = {{"Choose [1-2]: ", "1\r"},
              {"? for help): ", "my_agent\r"},
              {"Choose [1-2]: ", "?\r"},
              {"Choose Provider if you're unsure.", "3\r"},
              {"Enter a number from 1 to 2.", "1\r"},
              {"Display name [my_agent] (? for help): ", "\r"},
              {"Description [my_agent agent] (? for help): ", "\r"},
              {"Choose [1-2]: ", "2\r"},
              {"Max concurrent tasks [1] (? for help): ", "\r"},
              {"Expected instances [1] (? for help): ", "\r"},
              {"Enable streaming? [y/N] (? for help): ", "\r"},
              {"Choose [1-3]: ", "\r"},
              {"Add Docker support? [y/N] (? for help): ", "\r"},
              {"Continue? (Y/n): ", "\r"}};
  inv.timeout = std::chrono::seconds(30);
  const Outcome o = Run(inv);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out.find('\033'), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("What are you building?\r\n  1) Agent (default)\r\n  2) Web app\r\n"
                       "Choose [1-2]: "),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("Task kind\r\n  1) request (default)\r\n  2) pipe\r\n  3) both\r\n"
                       "Choose [1-3]: "),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("Node agent 'my_agent' created!"), std::string::npos) << o.out;
  const std::string card = Slurp(work_.path() / "my_agent" / "agent-card.json");
  // The empty answer at Task kind must reach the generated card as the default, request.
  EXPECT_NE(card.find("\"request\""), std::string::npos) << card;
  EXPECT_TRUE(fs::exists(work_.path() / "my_agent" / "package.json"));
}

// /dev/null is a character device but not a terminal: the wizard runs, its lists answer
// their defaults without drawing, and the line prompts meet the end of input.
TEST_F(InitWizardTest, CharacterDeviceThatIsNotATerminal) {
  // The name is passed as an argument because its prompt has no default that the end of input
  // could select.
  Invocation inv{{"init", "quiet_agent"}};
  inv.stdin_null = true;
  const Outcome o = Run(inv);
  // Success shows that the end of input counts as the default at each line prompt, including yes
  // at the confirmation.
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out.find("\033["), std::string::npos) << "no list is drawn";
  EXPECT_NE(o.out.find("Display name [quiet_agent] (? for help): "), std::string::npos);
  EXPECT_NE(o.out.find("\n  This will create ./quiet_agent/ with your python project files.\n"
                       "  Continue? (Y/n): "),
            std::string::npos);
  EXPECT_NE(o.out.find("Python agent 'quiet_agent' created!"), std::string::npos);

  // The same run without a name reaches the one prompt that can't fall back on a default, so it
  // fails.
  Invocation unnamed{{"init"}};
  unnamed.stdin_null = true;
  const Outcome u = Run(unnamed);
  EXPECT_EQ(u.status, 1);
  EXPECT_EQ(u.err, "Error: name is required\n");
}

// The web-app path: a registry that suggests two agents and serves their cards.
class WebappWizardTest : public InitWizardTest {
 protected:
  WebappWizardTest() {
    // The reply is fixed and ignores what was typed; both names begin with "tr", the text the
    // tests enter.
    registry_.Route(
        "GET", "/api/v1/registry/suggest",
        testing::FakeResponse{200, R"({"agents":[)"
                                   R"({"agentName":"translator","displayName":"Translator"},)"
                                   R"({"agentName":"transcriber","displayName":"Transcriber"}]})"});
    registry_.Route("GET", "/api/v1/registry/agents", [](const testing::RecordedRequest& r) {
      // Takes what follows the first "=", so "agentName=translator" gives "translator" and the
      // card answers for whichever agent was requested. If there were no "=", npos + 1 wraps to 0
      // and the whole query would be used.
      const std::string name = r.query.substr(r.query.find('=') + 1);
      return testing::FakeResponse{
          200, R"({"agent":{"agentName":")" + name +
                   R"(","card":{"capabilities":{"taskKinds":["request"]},"io":{"inputs":[)"
                   R"({"id":"text","contentType":"text/plain"}],"outputs":[]}}}})"};
    });
  }

  // Differs from RunPty in pointing the command at the fake registry; without that address the
  // wizard would have no suggestions to show.
  Outcome RunWizard(std::vector<PtyStep> keys) const {
    Invocation inv{{"init"}};
    inv.pty = true;
    inv.keys = std::move(keys);
    inv.timeout = std::chrono::seconds(30);
    inv.env["KESTAL_BACKEND_URL"] = registry_.url();
    return Run(inv);
  }

  testing::FakeServer registry_;
};

TEST_F(WebappWizardTest, PicksAgentsFromRegistrySuggestions) {
  // Must come before the run: a saved login removes the login question, and the script has no step
  // for it.
  SaveLogin("org_1", "Acme", "sk_saved");
  // "my app" is refused for its space and asked again. At the second agent "acme/x" is refused but
  // stays in the input, so six backspaces (0x7f) remove its six characters before the valid name
  // is typed.
  const Outcome o = RunWizard({
      {"What are you building?", std::string(kDown) + "\r"},
      {"Web app name", "my app\r"},
      {"(no spaces or slashes)", "shop\r"},
      {"esc when done", "tr"},
      // Down twice, up once: the first suggestion; Tab is not a key of the prompt.
      {"transcriber \033[2m— Transcriber", std::string(kDown) + kDown + kUp + "\t\r"},
      {"Add another agent? [y/N]: ", "y"},
      {"Agent to use", "acme/x\r"},
      {"agentName must contain only alphanumeric characters and underscores",
       "\x7f\x7f\x7f\x7f\x7f\x7f"
       "transcriber\r"},
      {"Add another agent? [y/N]: ", "\r"},
  });
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find(Summary("What are you building?", "Web app")), std::string::npos);
  EXPECT_NE(o.out.find("  Invalid: use only letters, numbers, '.', '-', and '_' (no spaces or "
                       "slashes)"),
            std::string::npos);
  // The highlighted suggestion has the marker and cyan text, with the display name dimmed after
  // it. This is the row that Enter accepts.
  EXPECT_NE(o.out.find("    \033[36m› translator \033[2m— Translator\033[0m\033[0m\r\n"),
            std::string::npos);
  EXPECT_NE(o.out.find(Summary("Agent to use", "translator")), std::string::npos);
  EXPECT_NE(o.out.find(Summary("Agent to use", "transcriber")), std::string::npos);
  EXPECT_EQ(o.out.find("You're not logged in"), std::string::npos);
  EXPECT_NE(o.out.find("Webapp 'shop' created (agents: translator, transcriber)!"),
            std::string::npos);
  // Agents are stored in the order they were picked.
  EXPECT_NE(Slurp(work_.path() / "shop" / "kestal.config.json")
                .find("\"agents\": [\n    \"translator\",\n    \"transcriber\"\n  ]"),
            std::string::npos);
  // Suggestions and cards were asked for with the saved key, so private agents show too.
  const auto suggests = registry_.requests("/api/v1/registry/suggest");
  // The number of searches isn't fixed, so the test requires at least one before calling back(),
  // which is undefined on an empty vector.
  ASSERT_FALSE(suggests.empty());
  EXPECT_EQ(suggests.back().Header("authorization"), "Bearer sk_saved");
  const auto cards = registry_.requests("/api/v1/registry/agents");
  // One card is fetched for each accepted agent; the refused "acme/x" never becomes a request.
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].query, "agentName=translator");
  EXPECT_EQ(cards[1].Header("authorization"), "Bearer sk_saved");
}

TEST_F(WebappWizardTest, LoginOfferThenEscapeAtFirstAgentCancels) {
  // Enter accepts the login offer. Escape then arrives before an agent has been picked, and a web
  // app with no agents is treated as canceled, not as finished.
  const Outcome o = RunWizard({
      {"What are you building?", std::string(kDown) + "\r"},
      {"Log in now to access your private agents? (Y/n): ", "\r"},
      {"Web app name", "shop\r"},
      {"esc when done", "\x1b"},
  });
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_NE(o.out.find("You're not logged in — only public agents will appear in suggestions."),
            std::string::npos);
  // The login could not reach a deployment: the wizard goes on without it.
  EXPECT_NE(o.err.find("  Login failed: "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("\n  Continuing with public agents only.\n"), std::string::npos);
  EXPECT_TRUE(o.err.ends_with("Error: canceled\n")) << o.err;
  EXPECT_TRUE(fs::is_empty(work_.path()));
  // Cards are looked up after a choice, and none was made here.
  EXPECT_TRUE(registry_.requests("/api/v1/registry/agents").empty());
}

TEST_F(WebappWizardTest, DeclinedLoginAndCtrlCInTheSearch) {
  const Outcome o = RunWizard({
      {"What are you building?", std::string(kDown) + "\r"},
      {"Log in now to access your private agents? (Y/n): ", "n\r"},
      {"Web app name", "shop\r"},
      {"esc when done", "tr"},
      {"transcriber", "\x03"},
  });
  EXPECT_EQ(o.status, 1);
  // Declining the login leaves no failure message, and Ctrl-C adds none of its own.
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.out.ends_with("\033[?25h")) << o.out;
  // Waiting for "transcriber" on screen guarantees that a search was answered, so back() has an
  // element. With no login the request carries no key.
  EXPECT_EQ(registry_.requests("/api/v1/registry/suggest").back().Header("authorization"), "");
  EXPECT_TRUE(fs::is_empty(work_.path()));
}

}  // namespace
}  // namespace kestal::e2e
