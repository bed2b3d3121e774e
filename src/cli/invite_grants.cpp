// kestal invite grants: list active grants for a private agent.
#include "cli/commands.h"

namespace kestal::cli {
namespace {

struct InviteGrantsOptions {
  std::vector<std::string> args;
};

Expected<void> RunInviteGrants(const InviteGrantsOptions& /*opts*/, Context& /*ctx*/) {
  return Fail("invite grants is not implemented yet");
}

}  // namespace

void RegisterInviteGrants(CommandTree& tree, Command& parent) {
  tree.Add<InviteGrantsOptions>(&parent,
                          {"grants <agentName>", "List active grants for a private agent",
                           "",
                           ExactArgs(1)},
                          RunInviteGrants);
}

}  // namespace kestal::cli
