// kestal profile: the group of profile commands.
#include "cli/commands.h"

namespace kestal::cli {

void RegisterProfile(CommandTree& tree) {
  Command& profile = tree.AddParent(
      nullptr, {"profile", "Manage deployment profiles (Kestal Network / Enterprise instances)", "",
                AnyArgs()});
  RegisterProfileList(tree, profile);
  RegisterProfileUse(tree, profile);
  RegisterProfileRename(tree, profile);
  RegisterProfileRemove(tree, profile);
}

}  // namespace kestal::cli
