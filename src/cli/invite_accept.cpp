// kestal invite accept: accept an agent invitation.
#include "cli/commands.h"

namespace kestal::cli {
namespace {

struct InviteAcceptOptions {
  std::vector<std::string> args;
};

Expected<void> RunInviteAccept(const InviteAcceptOptions& /*opts*/, Context& /*ctx*/) {
  return Fail("invite accept is not implemented yet");
}

}  // namespace

void RegisterInviteAccept(CommandTree& tree, Command& parent) {
  tree.Add<InviteAcceptOptions>(&parent,
                          {"accept <token>", "Accept an agent invitation",
                           "",
                           ExactArgs(1)},
                          RunInviteAccept);
}

}  // namespace kestal::cli
