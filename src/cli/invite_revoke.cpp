// kestal invite revoke: revoke access to a private agent.
#include "cli/commands.h"

namespace kestal::cli {
namespace {

struct InviteRevokeOptions {
  std::vector<std::string> args;
  std::string email;
  std::string org;
};

Expected<void> RunInviteRevoke(const InviteRevokeOptions& /*opts*/, Context& /*ctx*/) {
  return Fail("invite revoke is not implemented yet");
}

}  // namespace

void RegisterInviteRevoke(CommandTree& tree, Command& parent) {
  tree.Add<InviteRevokeOptions>(&parent,
                          {"revoke <agentName>", "Revoke access to a private agent",
                           "",
                           ExactArgs(1)},
                          RunInviteRevoke)
      .Flag(&InviteRevokeOptions::email, "email", "", "Email of the user to revoke")
      .Flag(&InviteRevokeOptions::org, "org", "", "Organization ID to revoke");
}

}  // namespace kestal::cli
