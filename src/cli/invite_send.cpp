// kestal invite send: send an invitation to access a private agent.
#include "cli/commands.h"

namespace kestal::cli {
namespace {

struct InviteSendOptions {
  std::vector<std::string> args;
  std::string email;
  std::string org;
};

Expected<void> RunInviteSend(const InviteSendOptions& /*opts*/, Context& /*ctx*/) {
  return Fail("invite send is not implemented yet");
}

}  // namespace

void RegisterInviteSend(CommandTree& tree, Command& parent) {
  tree.Add<InviteSendOptions>(&parent,
                          {"send <agentName>", "Send an invitation to access a private agent",
                           "",
                           ExactArgs(1)},
                          RunInviteSend)
      .Flag(&InviteSendOptions::email, "email", "", "Email address of the invitee")
      .Flag(&InviteSendOptions::org, "org", "", "Organization slug to invite");
}

}  // namespace kestal::cli
