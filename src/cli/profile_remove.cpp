// kestal profile remove: remove a profile.
#include "cli/commands.h"
#include "identity/profiles.h"

namespace kestal::cli {
namespace {

struct ProfileRemoveOptions {
  std::vector<std::string> args;
};

Expected<void> RunProfileRemove(const ProfileRemoveOptions& opts, Context& ctx) {
  KESTAL_TRY(identity::profiles::Remove(ctx.dirs, opts.args[0]), "");
  ctx.io.out << "Removed profile: " << opts.args[0] << "\n";
  return {};
}

}  // namespace

void RegisterProfileRemove(CommandTree& tree, Command& parent) {
  tree.Add<ProfileRemoveOptions>(&parent, {"remove <name>", "Remove a profile", "", ExactArgs(1)},
                                 RunProfileRemove);
}

}  // namespace kestal::cli
