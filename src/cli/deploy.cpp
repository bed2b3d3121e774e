// kestal deploy: publish web/ to a hosting partner.
#include "cli/commands.h"

#include <ostream>

#include "cli/root.h"
#include "deploy/card_update.h"
#include "deploy/credentials.h"
#include "deploy/registry.h"
#include "platform/resolve.h"
#include "project/kestal_config.h"
#include "prompt/console.h"
#include "prompt/select.h"
#include "prompt/terminal.h"
#include "support/strings.h"

namespace kestal::cli {
namespace {

namespace fs = std::filesystem;

// Pads names to 12 characters so that the source column lines up: "netlify" gets five spaces.
void printDeployTargets(Context& ctx) {
  ctx.io.out << "Available deploy targets:\n";
  for (const auto& target : deploy::Targets(ctx).List()) {
    std::string name = target.name;
    if (name.size() < 12) {
      name.resize(12, ' ');  // longer names are not cut
    }
    ctx.io.out << "  " << name << "  [" << deploy::SourceName(target.source) << "]  "
               << target.description << "\n";
  }
}

// The picker; "" without a terminal or without targets.
Expected<std::string> selectDeployTarget(Context& ctx, const std::string& preselect) {
  const auto targets = deploy::Targets(ctx).List();
  if (!prompt::isTTY(ctx) || targets.empty()) {
    return std::string();
  }
  std::vector<std::string> options;
  int selected = 0;
  for (const auto& t : targets) {
    // The index is taken before the push, so it is the place this target is about to get. A
    // preselect that matches no target, such as an empty one, leaves the first entry selected.
    if (t.name == preselect) {
      selected = static_cast<int>(options.size());
    }
    options.push_back(t.description.empty() ? t.name : t.name + " — " + t.description);
  }
  prompt::Console console = prompt::ConsoleOf(ctx);
  KESTAL_TRY_ASSIGN(int chosen,
                    prompt::InteractiveSelect(
                        console, "Deploy target", options, selected,
                        "  The hosting partner to deploy your web/ directory to.\n"
                        "  Cloudflare Pages, Vercel, and Netlify are built in; user-defined "
                        "targets\n"
                        "  (from ~/.config/kestal/deploy-targets) also appear here."),
                    "");
  // One option was pushed per target in the same order, so the chosen index is valid for both
  // lists. Skipping a target in the loop above would break this. The bare name is returned, not
  // the label with its description.
  return targets.at(static_cast<size_t>(chosen)).name;
}

// Warns when the page was generated for another backend than the current one.
Expected<void> checkBackendDivergence(Context& ctx, const std::string& baked) {
  // A backend that cannot be determined stops the deploy, while an empty one means there is
  // nothing to compare with and passes.
  auto current = platform::currentIntendedBackendURL(ctx);
  if (!current) {
    return Fail(
        current.error().Wrap("cannot determine the intended backend for the divergence check"));
  }
  // Both sides go through trimURL, so differences that it removes do not raise the warning. The
  // message below prints the untrimmed values.
  if (current->empty() || platform::trimURL(*current) == platform::trimURL(baked)) {
    return {};
  }
  ctx.io.err << "\nWarning: this bundle was built to call " << baked
             << ", but your active backend is " << *current
             << ".\n  The deployed page will keep talking to " << baked
             << ". To retarget, re-run\n  'kestal init --mode webapp --agent ... --backend-url "
             << *current << "' (or switch profiles) and redeploy.\n\n";
  // Without a terminal nobody can answer, so the warning on stderr is all that happens and the
  // deploy goes on. In a terminal, declining ends it with "canceled".
  if (!prompt::isTTY(ctx)) {
    return {};
  }
  KESTAL_TRY_ASSIGN(const bool go_on,
                    prompt::confirmYesNo(ctx, ctx.io.in, "  Continue deploying anyway? (Y/n): "),
                    "");
  if (!go_on) {
    return Fail("canceled");
  }
  return {};
}

// Checks come before the upload: config, backend, target, credentials, then web/. Each failure
// returns at once, so nothing is uploaded or saved unless all of them pass. An empty `target`
// means that none was given on the command line.
Expected<void> deployToTarget(Context& ctx, const DeployOptions& opts, const std::string& target) {
  KESTAL_TRY_ASSIGN(const fs::path cwd, mustCwd(ctx), "");
  const fs::path config_path = cwd / project::kConfigFileName;
  KESTAL_TRY_ASSIGN(project::KestalConfig config, project::Load(config_path), "kestal.config.json");
  KESTAL_TRY(project::Validate(config), "kestal.config.json");
  ctx.io.out << "Backend API (baked at init): " << config.backend_base_url << "\n";
  KESTAL_TRY(checkBackendDivergence(ctx, config.backend_base_url), "");

  // A positional target skips both the picker and the config. In a terminal the config's
  // deploy_target merely preselects an entry, so if the picker finds no targets the name stays
  // empty and the error below follows, even with a deploy_target set. Without a terminal the
  // config value is used directly.
  std::string name = target;
  if (name.empty()) {
    if (prompt::isTTY(ctx)) {
      KESTAL_TRY_ASSIGN(name, selectDeployTarget(ctx, config.deploy_target), "");
    } else {
      name = config.deploy_target;
    }
  }
  if (name.empty()) {
    return Fail(
        "no deploy target specified; pass <target> as a positional arg or set deployTarget in "
        "kestal.config.json (try 'kestal deploy --list' to see options)");
  }
  // Names from the config or the command line have not been checked against the registry yet, so
  // an unknown one is caught here, before any credentials are asked for.
  const auto adapter = deploy::Targets(ctx).Resolve(name);
  if (!adapter) {
    return Fail("unsupported deploy target " + support::Quote(name) +
                "; try 'kestal deploy --list' for the registered set");
  }
  KESTAL_TRY_ASSIGN(auto credentials, deploy::ensureDeployCredentials(ctx, *adapter),
                    "credentials for " + name);

  const fs::path web = cwd / "web";
  // The error_code overload reports a missing path through ec instead of throwing. The returned
  // status is dropped because ec alone decides.
  std::error_code ec;
  (void)fs::status(web, ec);
  if (ec) {
    return Fail(
        "web/ directory not found — run 'kestal init <name> --mode webapp --agent <agent>' "
        "first");
  }
  ctx.io.out << "Deploying web/ to " << name << "...\n";
  ctx.io.out.flush();  // the plugin writes to the same terminal
  KESTAL_TRY_ASSIGN(std::string url, adapter->upload(ctx, credentials, web), "deploy to " + name);
  ctx.io.out << "Deployed: " << url << "\n";

  // Reached only after a successful upload, so a failed one leaves the previous URL and target in
  // the file. The saved name is what the next run preselects, or uses directly without a terminal.
  config.last_deployed_url = url;
  config.deploy_target = name;
  // Saved before the card step, so an error there still leaves the new URL and target recorded. If
  // the save itself fails, the command reports an error although the page is already uploaded.
  KESTAL_TRY(project::Save(config_path, config), "save kestal.config.json");
  // Returning here also means that the --card-path values are not parsed when card updates are
  // switched off.
  if (opts.no_card_update) {
    return {};
  }
  KESTAL_TRY_ASSIGN(deploy::CardPaths overrides, deploy::parseCardPathFlags(opts.card_path.values),
                    "");
  return deploy::maybeUpdateLocalAgentCards(
      ctx,
      deploy::CardUpdate{cwd, config.agents, config.agent_card_paths, std::move(overrides), url});
}

}  // namespace

// --list returns before the working directory or kestal.config.json is looked at, so it works
// outside a project, and a target given with it is ignored.
Expected<void> RunDeploy(const DeployOptions& opts, Context& ctx) {
  return WithInterrupt(ctx, [&]() -> Expected<void> {
    if (opts.list) {
      printDeployTargets(ctx);
      return {};
    }
    return deployToTarget(ctx, opts, opts.args.empty() ? std::string() : opts.args.front());
  });
}

// MaximumNArgs(1) matches RunDeploy, which reads the first argument alone. The long help repeats
// the order in which deployToTarget picks the name, so change the two together.
void RegisterDeploy(CommandTree& tree, RunFn<DeployOptions> run) {
  tree.Add<DeployOptions>(nullptr,
                          {"deploy [target]", "Deploy the webapp to a hosting partner",
                           R"(Deploy the web/ directory to a hosting partner (Cloudflare Pages,
Vercel, Netlify, or a user-defined target).

The target is resolved as follows:
  1. The positional [target] argument, if given.
  2. In a terminal, an interactive picker over the registered targets,
     defaulting to the last-used target from kestal.config.json.
  3. Non-interactive: the "deployTarget" field in kestal.config.json.
  4. Otherwise: error: no target.

Examples:
  kestal deploy cloudflare
  kestal deploy vercel
  kestal deploy netlify
  kestal deploy            # prompt (last target pre-selected), or deployTarget if non-interactive
  kestal deploy --list     # show registered targets)",
                           MaximumNArgs(1)},
                          std::move(run))
      .Flag(&DeployOptions::list, "list", "",
            "List all registered deploy targets (built-in + on-disk) and exit")
      .Flag(&DeployOptions::no_card_update, "no-card-update", "",
            "Skip the post-deploy prompt to update local agent cards")
      .Flag(&DeployOptions::card_path, "card-path", "",
            "Override agent-card path for one invocation, e.g. --card-path "
            "echo=../echo/agent-card.json (repeatable)");
}

}  // namespace kestal::cli
