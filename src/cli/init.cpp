// kestal init: scaffold an agent, consumer or web-app project.
#include <sys/stat.h>
#include <filesystem>
#include <ostream>
#include <string>

#include "cli/commands.h"
#include "cli/init_webapp.h"
#include "cli/root.h"
#include "prompt/console.h"
#include "prompt/line.h"
#include "prompt/terminal.h"
#include "scaffold/config.h"
#include "scaffold/scaffold.h"
#include "scaffold/wizard.h"
#include "support/strings.h"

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

// The mode asked for, with the deprecated --type folded in.
Expected<std::string> initMode(const InitOptions& opts) {
  // Without --type the mode is passed on unchecked and may be empty; RunInit rejects unknown
  // values.
  if (opts.type.empty()) {
    return opts.mode;
  }
  if (opts.type != "provider" && opts.type != "consumer") {
    return Fail("unsupported type " + support::Quote(opts.type) +
                " (use \"provider\" or \"consumer\"; for a web app use --mode webapp)");
  }
  // Giving both flags is fine while they agree: --type consumer --mode consumer returns
  // "consumer", but --type provider --mode consumer fails.
  if (!opts.mode.empty() && opts.mode != opts.type) {
    return Fail("--type and --mode conflict (" + support::Quote(opts.type) + " vs " +
                support::Quote(opts.mode) + "); use --mode only");
  }
  return opts.type;
}

// Empty passes, as it means that no --language was given. The non-interactive path then keeps the
// language of DefaultConfig, and the interactive one hands the empty value to the wizard.
Expected<void> checkLanguage(const std::string& language) {
  if (!language.empty() && language != "node" && language != "python") {
    return Fail("unsupported language " + support::Quote(language) +
                " (use \"node\" or \"python\")");
  }
  return {};
}

// The project a run without questions creates: defaults plus the name, language and mode.
Expected<scaffold::Config> nonInteractiveConfig(const std::string& name,
                                                const std::string& language,
                                                const std::string& mode) {
  if (name.empty()) {
    return Fail("agent name is required in non-interactive mode\nUsage: kestal init <name> --yes");
  }
  // The name is validated before it goes into the config, since RunInit later uses config.Name as
  // a directory name below the working directory.
  KESTAL_TRY(scaffold::ValidateAgentName(name), "");
  scaffold::Config config = scaffold::DefaultConfig();
  config.Name = name;
  config.DisplayName = name;
  config.Description = name + " agent";
  config.TaskKinds = {"request"};
  KESTAL_TRY(checkLanguage(language), "");
  if (!language.empty()) {
    config.Language = language;
  }
  // For the name "echo" the description is "echo agent", replaced here by "echo consumer". The
  // modes "" and "provider" keep the mode that DefaultConfig sets.
  if (mode == "consumer") {
    config.Mode = "consumer";
    config.Description = name + " consumer";
  }
  return config;
}

// The wizard's questions for an agent project; the line prompts share one reader.
Expected<scaffold::Config> interactiveConfig(const InitOptions& opts, Context& ctx,
                                             const std::string& name, const std::string& mode,
                                             prompt::Console& console, prompt::LineReader& lines) {
  scaffold::WizardIo io{console, lines, ctx.settings.product_name};
  return scaffold::RunWizard(io, name, opts.language, mode);
}

// The values are matched to the fields of WebappFlags by position, so this order must follow the
// declaration there. Swapping two text values would still compile.
WebappFlags webappFlags(const InitOptions& opts) {
  return {opts.agent.values, opts.kestal_base_url, opts.backend_url, opts.language, opts.yes};
}

// A yes/no question whose default (also at the end of input) is yes.
void printNextSteps(std::ostream& out, const scaffold::Config& config) {
  // Anything other than "node" gets the Python steps, and any mode other than "consumer" gets the
  // agent steps.
  const bool node = config.Language == "node";
  const bool consumer = config.Mode == "consumer";
  out << "\n  " << (node ? "Node" : "Python") << " " << (consumer ? "consumer" : "agent") << " '"
      << config.Name << "' created!\n\n";
  out << "  Next steps:\n";
  out << "    cd " << config.Name << "\n";
  out << (node ? "    npm install\n"
               : "    pip install -e . && pip install kestal-network --upgrade\n");
  if (consumer) {
    out << "    # 1. Set KESTAL_API_KEY in .env  (or run 'kestal login --write-env')\n"
           "    # 2. Edit the script and set the target agent name\n"
        << (node ? "    npm run start\n" : "    python main.py\n");
    // A consumer is started as a plain script, so the register, run and publish steps below do not
    // apply to it.
    return;
  }
  out << "    kestal login --write-env  # authenticate (first time only)\n"
         "    kestal register           # register the agent privately and free (recommended "
         "first step)\n"
         "    kestal run                # start the agent\n"
         "    kestal publish            # later: make the agent public or set pricing\n";
}

}  // namespace

// The web-app mode branches off first, because it has its own flow and is the one mode that
// accepts --agent. The other modes gather a Config, from the wizard or from defaults, then check
// the directory and write the project.
Expected<void> RunInit(const InitOptions& opts, Context& ctx) {
  const std::string name = opts.args.empty() ? "" : opts.args.front();
  KESTAL_TRY_ASSIGN(const std::string mode, initMode(opts), "");
  prompt::Console console = prompt::ConsoleOf(ctx);
  // One console and one reader are created here and handed to whichever flow runs, so that
  // consecutive questions read from the same input state.
  prompt::LineReader lines(ctx);
  if (mode == "webapp") {
    return runWebapp(ctx, webappFlags(opts), name, console, lines);
  }
  // Also covers an empty mode, so --agent without --mode fails before the project kind is asked.
  // The web-app wizard started further down therefore begins with no agents from the flags.
  if (!opts.agent.values.empty()) {
    return Fail("--agent is only valid with --mode webapp");
  }
  if (!mode.empty() && mode != "provider" && mode != "consumer") {
    return Fail("unsupported mode " + support::Quote(mode) +
                " (use \"provider\", \"consumer\", or \"webapp\")");
  }
  // This test is wider than the terminal test below: a character device that is no terminal takes
  // the wizard path but is not shown the project kind picker.
  const bool interactive = !opts.yes && ctx.io.in_is_char_device;
  // The kind is asked only when neither mode nor name was given: 'kestal init echo' goes straight
  // to the agent questions. Choosing anything but a web app falls through with `mode` still empty,
  // and the wizard receives it that way.
  if (ctx.io.in_is_terminal && !opts.yes && mode.empty() && name.empty()) {
    KESTAL_TRY_ASSIGN(const scaffold::ProjectKind kind, scaffold::SelectProjectKind(console), "");
    if (kind == scaffold::ProjectKind::kWebApp) {
      return runWebappWizard(ctx, webappFlags(opts), console, lines);
    }
  }
  scaffold::Config config;
  if (interactive) {
    // Checked before the first question, so that a mistyped --language does not surface after the
    // user has answered them all. The other branch does this check inside nonInteractiveConfig.
    KESTAL_TRY(checkLanguage(opts.language), "");
    KESTAL_TRY_ASSIGN(config, interactiveConfig(opts, ctx, name, mode, console, lines), "");
  } else {
    KESTAL_TRY_ASSIGN(config, nonInteractiveConfig(name, opts.language, mode), "");
  }
  // Only after every question, so that a wizard run reports a taken name at the end.
  KESTAL_TRY_ASSIGN(const std::filesystem::path cwd, mustCwd(ctx), "");
  // Uses config.Name rather than `name`, because the wizard may have supplied it while the
  // argument was empty.
  const std::filesystem::path dir = cwd / config.Name;
  struct stat st {};
  // lstat does not follow links, so a symbolic link with that name counts as taken even if its
  // target is gone. An existing plain file is refused with the same message.
  if (::lstat(dir.c_str(), &st) == 0) {
    return Fail("directory " + support::Quote(config.Name) + " already exists");
  }
  // The last chance to stop: nothing has been written to disk by this function so far, so
  // "canceled" leaves no partial project. With --yes this question is skipped.
  if (interactive) {
    ctx.io.out << "\n  This will create ./" << config.Name << "/ with your " << config.Language
               << " project files.\n";
    KESTAL_TRY_ASSIGN(const bool go_on, prompt::confirmYesNo(ctx, ctx.io.in, "  Continue? (Y/n): "),
                      "");
    if (!go_on) {
      return Fail("canceled");
    }
  }
  // The next steps are printed after the project has been written, so a failed scaffold does not
  // announce a created project.
  KESTAL_TRY(scaffold::Project(dir, {}, config), "scaffold failed");
  printNextSteps(ctx.io.out, config);
  return {};
}

// Takes the context, unlike the other register functions here, because the help for
// --kestal-base-url shows the current origins.webapp. The text is built once, at registration.
void RegisterInit(CommandTree& tree, const Context& ctx, RunFn<InitOptions> run) {
  const std::string base_url_usage =
      "Override the Kestal asset base URL; must be https (or http for loopback) (default: " +
      ctx.origins.webapp + ")";
  tree.Add<InitOptions>(nullptr,
                        {"init [name]", "Scaffold a new agent, consumer, or webapp project",
                         kInitLong, MaximumNArgs(1)},
                        std::move(run))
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
