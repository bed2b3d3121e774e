// kestal init: scaffold an agent, consumer or web-app project.
#include "cli/commands.h"

namespace kestal::cli {
namespace {

constexpr const char* kInitLong = R"(Create a new Kestal project.

Run 'kestal init' with no arguments in a terminal to launch the interactive
wizard: it first asks whether you're building an agent or a web app, then walks
you through the rest (for a web app, you search for and pick the agents the page
will call). Pass a name and/or flags to skip the wizard.

  --mode provider (default): an agent handler project with handler.{ts,py},
    trigger.{ts,py}, and agent-card.json. Deploy with 'kestal publish' and
    run with 'kestal run'.

  --mode consumer: a script that calls other agents via TaskClient. Produces
    index.ts (Node) or main.py (Python). Run directly (npm run start /
    python main.py) after setting KESTAL_API_KEY in .env.

  --mode webapp --agent <name> [--agent <name2> ...]: scaffold a static page
    pre-wired with the Kestal embed-auth widget for the named agent(s). The
    generator fetches each agent's card from the registry and emits per-agent
    input/output/stream wiring code. --agent is repeatable or comma-separated.
    Webapp scaffolds require a positional [name] for the project directory.)";

struct InitOptions {
  std::vector<std::string> args;
  bool yes = false;
  std::string language;
  std::string mode;
  std::string type;  // deprecated spelling of mode
  StringList agent;
  std::string kestal_base_url;
  std::string backend_url;
  std::set<std::string> changed;
};

Expected<void> RunInit(const InitOptions& /*opts*/, Context& /*ctx*/) {
  return Fail("init is not implemented yet");
}

}  // namespace

void RegisterInit(CommandTree& tree, const Context& ctx) {
  const std::string base_url_usage =
      "Override the Kestal asset base URL; must be https (or http for loopback) (default: " +
      ctx.origins.webapp + ")";
  tree.Add<InitOptions>(nullptr,
                        {"init [name]", "Scaffold a new agent, consumer, or webapp project",
                         kInitLong, MaximumNArgs(1)},
                        RunInit)
      .Flag(&InitOptions::yes, "yes", "y", "Use defaults (non-interactive)")
      .Flag(&InitOptions::language, "language", "l",
            "Project language: node or python (default: python)")
      .Flag(&InitOptions::mode, "mode", "m",
            "Project mode: provider (default), consumer, or webapp")
      .Flag(&InitOptions::type, "type", "t", "Deprecated: use --mode")
      .Deprecated("type", "use --mode instead")
      .Flag(&InitOptions::agent, "agent", "",
            "Bare agent name the page calls (repeatable; required with --mode webapp)")
      .Flag(&InitOptions::kestal_base_url, "kestal-base-url", "", base_url_usage)
      .Flag(&InitOptions::backend_url, "backend-url", "",
            "Backend API origin the deployed page calls at runtime (default: KESTAL_BACKEND_URL, "
            "else active profile URL, else the build-time default, else the asset base URL)");
}

}  // namespace kestal::cli
