// The init wizard.
#include "scaffold/wizard.h"

#include <algorithm>
#include <memory>
#include <ostream>

#include "prompt/raw_input.h"
#include "prompt/select.h"
#include "support/strings.h"
#include "support/terminal.h"

namespace kestal::scaffold {

using namespace prompt;  // the wizard is made of the prompt toolkit

namespace {

// The help constants are passed to the prompts as their final argument. Their lines carry a
// two-space indent, and the last line has no newline of its own.
constexpr std::string_view kProjectKindHelp =
    "  Agent: build an agent that processes tasks, or a consumer that calls agents.\n"
    "  Web app: scaffold a static page pre-wired with the Kestal embed-auth widget\n"
    "  that calls one or more existing agents.";
constexpr std::string_view kModeHelp =
    "  Provider: You're building an agent that processes tasks.\n"
    "  Consumer: You're building a client that calls other agents.\n"
    "  Choose Provider if you're unsure.";
constexpr std::string_view kDescriptionHelp =
    "  A short sentence describing what your agent does. Shown on the Discover page\n"
    "  and in agent cards. Helps others understand when to use your agent.";
constexpr std::string_view kLanguageHelp =
    "  The programming language for your handler code.\n"
    "  Python: Uses kestal_network SDK, pip, and a Python handler.\n"
    "  Node: Uses @kestal-network/sdk, npm, and a TypeScript handler.\n"
    "  Both have full feature parity.";
constexpr std::string_view kConcurrencyHelp =
    "  How many tasks your agent can process simultaneously per instance.\n"
    "  Set to 1 for sequential processing (simplest).";
constexpr std::string_view kInstancesHelp =
    "  How many copies of your agent you plan to run. Set to 1 if running on a\n"
    "  single machine. Higher values tell the network to distribute tasks across\n"
    "  multiple instances for load balancing.";
constexpr std::string_view kStreamingHelp =
    "  Adds real-time streaming support so your agent can send incremental results\n"
    "  to callers as it works. If your agent just returns a final result, you don't\n"
    "  need this. You can add it later.";
// "Both" is a menu choice only: RunWizard stores it as the two kinds "request" and "pipe".
constexpr std::string_view kTaskKindHelp =
    "  Request: One-shot tasks. Caller sends input, agent returns a result (most common).\n"
    "  Pipe: Long-running sessions with a set duration. Useful for continuous monitoring\n"
    "  or live transcription.\n"
    "  Both: Agent handles both types. Choose Request if you're unsure.";
constexpr std::string_view kDockerHelp =
    "  Adds a Dockerfile to your project for deploying your agent as a container.\n"
    "  If you're just running locally with 'kestal run', you don't need this.\n"
    "  You can add it later.";
// The allowed characters listed here repeat the rule in IsProjectNameChar, so a change to one
// needs the same change in the other.
constexpr std::string_view kWebappNameHelp =
    "  A name for your web app project. This becomes the directory the files are\n"
    "  scaffolded into. Letters, numbers, dots, dashes, and underscores only.";
// Shown only by the line-by-line prompt in collectAgentsPlain; the raw search prompt is not given
// a help text.
constexpr std::string_view kAgentsHelp =
    "  The bare name(s) of the Kestal agent(s) this page will call (e.g. 'translator').\n"
    "  Start typing to search the registry — public agents plus any private ones\n"
    "  your account can access. You can add several agents to one page.";

// Plain ASCII ranges keep the result independent of the locale, and bytes of non-ASCII letters are
// rejected. Slashes are excluded too, so a name cannot span several directories.
bool IsProjectNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Asks until an answer passes ValidateAgentName. A "?", an empty line or an invalid name leads to
// another round; only a valid name or a failed read ends the loop.
Expected<std::string> AskAgentName(WizardIo& io) {
  std::ostream& out = io.console.out;
  for (;;) {
    out << "Agent name (letters, numbers, underscores, ? for help): ";
    out.flush();
    auto line = io.lines.ReadLine();
    if (!line) {
      // After the end of input no later round could get an answer, so this becomes a plain "name
      // is required". Other read errors are passed on unchanged.
      if (line.error().Is(support::EndOfInput())) {
        return Fail("name is required");
      }
      return Fail(std::move(line.error()));
    }
    const std::string answer(support::TrimSpace(*line));
    // Tested before validation, so that "?" brings up the help instead of being reported as an
    // invalid name.
    if (answer == "?") {
      out << "  A unique identifier for your agent on " << io.product_name << ".\n"
          << "  Must contain only letters, numbers, and underscores (e.g. my_weather_agent).\n"
          << "  This becomes the agentName in your agent-card.json and is how other agents\n"
          << "  and consumers find yours.\n\n";
      continue;
    }
    if (answer.empty()) {
      out << "  Name is required.\n";
      continue;
    }
    if (auto ok = ValidateAgentName(answer); !ok) {
      out << "  Invalid: " << ok.error().what() << "\n";
      continue;
    }
    return answer;
  }
}

// Collects agents with the search prompt; the raw input is closed by the caller.
Expected<std::vector<std::string>> CollectAgentsRaw(RawInput& in, std::ostream& out,
                                                    const support::CancelToken& cancel,
                                                    const SuggestFunc& suggest) {
  // Each round searches for a name, adds it, then asks whether to go on. The list is returned on a
  // "no", on a cancel once it holds a name, or when it reaches the limit.
  std::vector<std::string> agents;
  // With the terminal in raw mode a bare newline may move down without returning to the first
  // column, so every line written here ends in "\r\n".
  out << "\r\nAdd the agents this web app will call (esc when done):\r\n";
  out.flush();
  const auto validate = [](std::string_view v) { return ValidateAgentName(v); };
  for (;;) {
    auto name = in.autocomplete(cancel, "Agent to use", suggest, validate);
    if (!name) {
      // Esc means "done" once at least one agent is held. With an empty list it is a real cancel,
      // and the error goes up to the caller.
      if (name.error().Is(errCanceled()) && !agents.empty()) {
        return agents;
      }
      return Fail(std::move(name.error()));
    }
    // A duplicate is reported but not stored, and the question about another agent still follows.
    if (containsString(agents, *name)) {
      out << "  " << *name << " already added.\r\n";
      out.flush();
    } else {
      agents.push_back(*name);
    }
    // Checked before the question, so adding the 25th agent ends the list without offering one
    // more.
    if (agents.size() >= kMaxWebappAgents) {
      return agents;
    }
    auto more = in.confirm("Add another agent?", false);
    if (!more) {
      // The list cannot be empty here, because the name just entered was either added or already
      // present. Canceling the question therefore keeps what was collected.
      if (more.error().Is(errCanceled())) {
        return agents;
      }
      return Fail(std::move(more.error()));
    }
    if (!*more) {
      return agents;
    }
  }
}

}  // namespace

Expected<void> ValidateProjectName(std::string_view name) {
  if (name.empty()) {
    return Fail("name is required");
  }
  // Both names consist of allowed characters and would pass the check below, but they refer to the
  // current and parent directory instead of a new one. Names that merely contain dots, such as
  // "shop.v2", are accepted.
  if (name == "." || name == "..") {
    return Fail("name cannot be " + support::Quote(name));
  }
  if (!std::all_of(name.begin(), name.end(), IsProjectNameChar)) {
    return Fail("use only letters, numbers, '.', '-', and '_' (no spaces or slashes)");
  }
  return {};
}

// The index follows the order {"Provider", "Consumer"} used in RunWizard; every value other than 1
// gives "provider".
std::string modeFromIndex(int index) { return index == 1 ? "consumer" : "provider"; }

// Built at run time because the product name comes from WizardIo, which rules out a constant like
// the other help texts.
std::string helpDisplayNameText(std::string_view product_name) {
  return "  A human-readable name shown in the " + std::string(product_name) +
         " UI (e.g. \"Weather Forecast Agent\").\n"
         "  Defaults to your agent name. Can include spaces and special characters.";
}

// Compares exactly, including case, so "Tr" and "tr" count as two agents.
bool containsString(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Index 1 is tied to "Web app" being second in the list; reordering the labels means changing the
// mapping below.
Expected<ProjectKind> SelectProjectKind(Console& console) {
  KESTAL_TRY_ASSIGN(const int index,
                    InteractiveSelect(console, "What are you building?", {"Agent", "Web app"}, 0,
                                      kProjectKindHelp),
                    "");
  return index == 1 ? ProjectKind::kWebApp : ProjectKind::kAgent;
}

// Questions run in a fixed order because later defaults build on earlier answers: the name feeds
// the display name and description, and the mode decides which questions follow. A prompt that
// fails ends the flow with its error.
Expected<Config> RunWizard(WizardIo& io, std::string_view name, std::string_view language,
                           std::string_view mode) {
  std::ostream& out = io.console.out;
  Config c;
  if (!name.empty()) {
    // An invalid name given in advance ends the flow at once, whereas one typed at the prompt is
    // asked for again.
    KESTAL_TRY(ValidateAgentName(name), "");
    c.Name = std::string(name);
  } else {
    KESTAL_TRY_ASSIGN(c.Name, AskAgentName(io), "");
  }

  if (!mode.empty()) {
    c.Mode = std::string(mode);
    // An answer given in advance is echoed, so the terminal still shows the choice that no prompt
    // displayed.
    out << "+ Mode: " << (mode == "consumer" ? "Consumer" : "Provider") << "\n";
  } else {
    KESTAL_TRY_ASSIGN(const int index,
                      InteractiveSelect(io.console, "Mode", {"Provider", "Consumer"}, 0, kModeHelp),
                      "");
    c.Mode = modeFromIndex(index);
  }

  if (c.Mode == "provider") {
    // For a name such as "tr" the suggested display name is "tr" and the suggested description "tr
    // agent".
    KESTAL_TRY_ASSIGN(
        c.DisplayName,
        readLine(io.lines, out, "Display name", c.Name, helpDisplayNameText(io.product_name)), "");
    KESTAL_TRY_ASSIGN(c.Description,
                      readLine(io.lines, out, "Description", c.Name + " agent", kDescriptionHelp),
                      "");
  } else {
    // A consumer is not asked for either text: the description is derived, as in "tr consumer",
    // and DisplayName keeps its initial value.
    c.Description = c.Name + " consumer";
  }

  if (!language.empty()) {
    c.Language = std::string(language);
    out << "+ Language: " << (language == "node" ? "Node" : "Python") << "\n";
  } else {
    KESTAL_TRY_ASSIGN(
        const int index,
        InteractiveSelect(io.console, "Language", {"Python", "Node"}, 0, kLanguageHelp), "");
    c.Language = index == 0 ? "python" : "node";
  }

  // A consumer skips this block, so concurrency, instances, streaming, task kinds and Docker keep
  // the values a new Config starts with.
  if (c.Mode != "consumer") {
    KESTAL_TRY_ASSIGN(c.Concurrency,
                      readInt(io.lines, out, "Max concurrent tasks", 1, 1, kConcurrencyHelp), "");
    KESTAL_TRY_ASSIGN(c.ExpectedInstances,
                      readInt(io.lines, out, "Expected instances", 1, 1, kInstancesHelp), "");
    KESTAL_TRY_ASSIGN(c.Streaming,
                      readConfirm(io.lines, out, "Enable streaming?", false, kStreamingHelp), "");
    KESTAL_TRY_ASSIGN(
        const int kind,
        InteractiveSelect(io.console, "Task kind", {"request", "pipe", "both"}, 0, kTaskKindHelp),
        "");
    // The indexes follow the menu order above. Index 2, "both", expands to two entries, so code
    // reading TaskKinds never sees "both" as a kind of its own.
    c.TaskKinds = kind == 0   ? std::vector<std::string>{"request"}
                  : kind == 1 ? std::vector<std::string>{"pipe"}
                              : std::vector<std::string>{"request", "pipe"};
    KESTAL_TRY_ASSIGN(c.Docker,
                      readConfirm(io.lines, out, "Add Docker support?", false, kDockerHelp), "");
  }
  return c;
}

// A blank line finishes the list once it holds a name; before that it repeats the question, unless
// the input has ended.
Expected<std::vector<std::string>> collectAgentsPlain(LineReader& lines, std::ostream& out) {
  std::vector<std::string> agents;
  for (;;) {
    KESTAL_TRY_ASSIGN(std::string line,
                      readLine(lines, out, "Agent name (blank to finish)", "", kAgentsHelp), "");
    const std::string name(support::TrimSpace(line));
    if (name.empty()) {
      if (!agents.empty()) {
        return agents;
      }
      if (lines.AtEnd()) {  // asking again could never be answered
        return Fail("at least one agent is required");
      }
      out << "  At least one agent is required.\n";
      continue;
    }
    if (auto ok = ValidateAgentName(name); !ok) {
      out << "  Invalid: " << ok.error().what() << "\n";
    } else if (containsString(agents, name)) {
      out << "  " << name << " already added.\n";
    } else if (agents.size() >= kMaxWebappAgents) {
      out << "  Reached the " << kMaxWebappAgents << "-agent limit.\n";
      return agents;
    } else {
      agents.push_back(name);
    }
  }
}

// Settles the project name first, then collects agents by search or line by line, depending on the
// terminal. `cancel` and `suggest` are used only by the search.
Expected<Config> RunWebappWizard(WizardIo& io, const support::CancelToken& cancel,
                                 const SuggestFunc& suggest) {
  std::ostream& out = io.console.out;
  std::string name;
  for (;;) {
    KESTAL_TRY_ASSIGN(std::string answer,
                      readLine(io.lines, out, "Web app name", "", kWebappNameHelp), "");
    name = std::string(support::TrimSpace(answer));
    if (auto ok = ValidateProjectName(name); !ok) {
      // An invalid last line is reported first; the next read then comes back empty, and this
      // check ends the loop.
      if (name.empty() && io.lines.AtEnd()) {  // asking again could never be answered
        return Fail(std::move(ok.error()));
      }
      out << "  Invalid: " << ok.error().what() << "\n";
      continue;
    }
    break;
  }

  std::vector<std::string> agents;
  // When raw input is not available, the fallback reads through the same line reader as the name
  // prompt, so piped input continues where that prompt stopped. `in` lives only for this if/else,
  // which ends raw input before the config is built, including when an error returns early.
  if (auto in = newRawInput(io.console)) {
    KESTAL_TRY_ASSIGN(agents, CollectAgentsRaw(*in, out, cancel, suggest), "");
  } else {
    KESTAL_TRY_ASSIGN(agents, collectAgentsPlain(io.lines, out), "");
  }
  // Only mode, name and agents are set here; every other field keeps its initial value.
  Config c;
  c.Mode = "webapp";
  c.Name = name;
  c.Agents = std::move(agents);
  return c;
}

}  // namespace kestal::scaffold
