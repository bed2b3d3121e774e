// kestal invite list: list pending invitations for a private agent.
#include "cli/commands.h"

namespace kestal::cli {
namespace {

struct InviteListOptions {
  std::vector<std::string> args;
};

Expected<void> RunInviteList(const InviteListOptions& /*opts*/, Context& /*ctx*/) {
  return Fail("invite list is not implemented yet");
}

}  // namespace

void RegisterInviteList(CommandTree& tree, Command& parent) {
  tree.Add<InviteListOptions>(&parent,
                          {"list <agentName>", "List pending invitations for a private agent",
                           "",
                           ExactArgs(1)},
                          RunInviteList);
}

}  // namespace kestal::cli
