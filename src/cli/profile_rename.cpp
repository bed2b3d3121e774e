// kestal profile rename: rename a profile.
#include "cli/commands.h"
#include "identity/profiles.h"

namespace kestal::cli {

// Renames a saved profile from the first argument to the second, and confirms only after that has
// succeeded.
Expected<void> RunProfileRename(const ProfileRenameOptions& opts, Context& ctx) {
  KESTAL_TRY(identity::profiles::Rename(ctx.dirs, opts.args[0], opts.args[1]), "");
  ctx.io.out << "Renamed profile: " << opts.args[0] << " -> " << opts.args[1] << "\n";
  return {};
}

// ExactArgs(2) keeps both args[0] and args[1] in range above.
void RegisterProfileRename(CommandTree& tree, Command& parent, RunFn<ProfileRenameOptions> run) {
  tree.Add<ProfileRenameOptions>(
      &parent, {"rename <old> <new>", "Rename a profile", "", ExactArgs(2)}, std::move(run));
}

}  // namespace kestal::cli
