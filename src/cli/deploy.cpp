// kestal deploy: publish web/ to a hosting partner.
#include "cli/commands.h"

#include <ostream>

#include "deploy/registry.h"

namespace kestal::cli {
namespace {

struct DeployOptions {
  std::vector<std::string> args;
  bool list = false;
  bool no_card_update = false;
  StringList card_path;
};

void printDeployTargets(Context& ctx) {
  ctx.io.out << "Available deploy targets:\n";
  for (const auto& target : deploy::List()) {
    std::string name = target.name;
    if (name.size() < 12) {
      name.resize(12, ' ');  // longer names are not cut
    }
    ctx.io.out << "  " << name << "  [" << target.source << "]  " << target.description << "\n";
  }
}

Expected<void> RunDeploy(const DeployOptions& opts, Context& ctx) {
  if (opts.list) {
    printDeployTargets(ctx);
    return {};
  }
  return Fail("deploy is not implemented yet — 'kestal deploy --list' shows the targets");
}

}  // namespace

void RegisterDeploy(CommandTree& tree) {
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
                          RunDeploy)
      .Flag(&DeployOptions::list, "list", "", "List all registered deploy targets (built-in + on-disk) and exit")
      .Flag(&DeployOptions::no_card_update, "no-card-update", "", "Skip the post-deploy prompt to update local agent cards")
      .Flag(&DeployOptions::card_path, "card-path", "", "Override agent-card path for one invocation, e.g. --card-path echo=../echo/agent-card.json (repeatable)");
}

}  // namespace kestal::cli
