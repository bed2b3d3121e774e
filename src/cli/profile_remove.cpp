// kestal profile remove: remove a profile.
#include "cli/commands.h"
#include "identity/profiles.h"

namespace kestal::cli {

// Removes the profile named by the one argument and confirms it; a failure returns before anything
// is printed.
Expected<void> RunProfileRemove(const ProfileRemoveOptions& opts, Context& ctx) {
  KESTAL_TRY(identity::profiles::Remove(ctx.dirs, opts.args[0]), "");
  ctx.io.out << "Removed profile: " << opts.args[0] << "\n";
  return {};
}

// ExactArgs(1) keeps args[0] in range in the handler.
void RegisterProfileRemove(CommandTree& tree, Command& parent, RunFn<ProfileRemoveOptions> run) {
  tree.Add<ProfileRemoveOptions>(&parent, {"remove <name>", "Remove a profile", "", ExactArgs(1)},
                                 std::move(run));
}

}  // namespace kestal::cli
