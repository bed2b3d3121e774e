// kestal profile rename: rename a profile.
#include "cli/commands.h"

namespace kestal::cli {
namespace {

struct ProfileRenameOptions {
  std::vector<std::string> args;
};

Expected<void> RunProfileRename(const ProfileRenameOptions& /*opts*/, Context& /*ctx*/) {
  return Fail("profile rename is not implemented yet");
}

}  // namespace

void RegisterProfileRename(CommandTree& tree, Command& parent) {
  tree.Add<ProfileRenameOptions>(&parent,
                          {"rename <old> <new>", "Rename a profile",
                           "",
                           ExactArgs(2)},
                          RunProfileRename);
}

}  // namespace kestal::cli
