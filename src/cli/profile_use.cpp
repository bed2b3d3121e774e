// kestal profile use: switch the active profile.
#include "cli/commands.h"

namespace kestal::cli {
namespace {

struct ProfileUseOptions {
  std::vector<std::string> args;
};

Expected<void> RunProfileUse(const ProfileUseOptions& /*opts*/, Context& /*ctx*/) {
  return Fail("profile use is not implemented yet");
}

}  // namespace

void RegisterProfileUse(CommandTree& tree, Command& parent) {
  tree.Add<ProfileUseOptions>(&parent,
                          {"use <name>", "Switch the active profile",
                           "",
                           ExactArgs(1)},
                          RunProfileUse);
}

}  // namespace kestal::cli
