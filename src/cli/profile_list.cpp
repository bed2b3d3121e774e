// kestal profile list: list profiles.
#include "cli/commands.h"

namespace kestal::cli {
namespace {

struct ProfileListOptions {
  std::vector<std::string> args;
};

Expected<void> RunProfileList(const ProfileListOptions& /*opts*/, Context& /*ctx*/) {
  return Fail("profile list is not implemented yet");
}

}  // namespace

void RegisterProfileList(CommandTree& tree, Command& parent) {
  tree.Add<ProfileListOptions>(&parent,
                          {"list", "List profiles",
                           "",
                           AnyArgs()},
                          RunProfileList);
}

}  // namespace kestal::cli
