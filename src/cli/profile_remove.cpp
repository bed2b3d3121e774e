// kestal profile remove: remove a profile.
#include "cli/commands.h"

namespace kestal::cli {
namespace {

struct ProfileRemoveOptions {
  std::vector<std::string> args;
};

Expected<void> RunProfileRemove(const ProfileRemoveOptions& /*opts*/, Context& /*ctx*/) {
  return Fail("profile remove is not implemented yet");
}

}  // namespace

void RegisterProfileRemove(CommandTree& tree, Command& parent) {
  tree.Add<ProfileRemoveOptions>(&parent,
                          {"remove <name>", "Remove a profile",
                           "",
                           ExactArgs(1)},
                          RunProfileRemove);
}

}  // namespace kestal::cli
