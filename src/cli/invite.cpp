// kestal invite: the group of invitation and grant commands.
#include "cli/commands.h"

namespace kestal::cli {

void RegisterInvite(CommandTree& tree) {
  Command& invite = tree.AddParent(
      nullptr,
      {"invite", "Manage private agent invitations and grants",
       "Send, list, accept, and revoke access invitations for private agents.", AnyArgs()});
  RegisterInviteSend(tree, invite);
  RegisterInviteList(tree, invite);
  RegisterInviteAccept(tree, invite);
  RegisterInviteRevoke(tree, invite);
  RegisterInviteGrants(tree, invite);
}

}  // namespace kestal::cli
