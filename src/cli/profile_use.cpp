// kestal profile use: switch the active profile.
#include "cli/commands.h"
#include "identity/profiles.h"

namespace kestal::cli {

// Makes the named profile the active one and prints the name that SetActive returned, not the
// argument.
Expected<void> RunProfileUse(const ProfileUseOptions& opts, Context& ctx) {
  KESTAL_TRY_ASSIGN(const auto active, identity::profiles::SetActive(ctx.dirs, opts.args[0]), "");
  ctx.io.out << "Active profile: " << active.name << "\n";
  return {};
}

// ExactArgs(1) keeps args[0] in range in the handler.
void RegisterProfileUse(CommandTree& tree, Command& parent, RunFn<ProfileUseOptions> run) {
  tree.Add<ProfileUseOptions>(
      &parent, {"use <name>", "Switch the active profile", "", ExactArgs(1)}, std::move(run));
}

}  // namespace kestal::cli
