// Registration of every command; one file per command under cli/.
#pragma once

#include "cli/command.h"

namespace kestal::cli {

void RegisterAll(CommandTree& tree, Context& ctx);

void RegisterCheck(CommandTree& tree);
void RegisterDashboard(CommandTree& tree);
void RegisterDeploy(CommandTree& tree);
void RegisterDev(CommandTree& tree);
void RegisterInit(CommandTree& tree, const Context& ctx);
void RegisterInvite(CommandTree& tree);
void RegisterInviteSend(CommandTree& tree, Command& parent);
void RegisterInviteList(CommandTree& tree, Command& parent);
void RegisterInviteAccept(CommandTree& tree, Command& parent);
void RegisterInviteRevoke(CommandTree& tree, Command& parent);
void RegisterInviteGrants(CommandTree& tree, Command& parent);
void RegisterLogin(CommandTree& tree);
void RegisterLogout(CommandTree& tree);
void RegisterProfile(CommandTree& tree);
void RegisterProfileList(CommandTree& tree, Command& parent);
void RegisterProfileUse(CommandTree& tree, Command& parent);
void RegisterProfileRename(CommandTree& tree, Command& parent);
void RegisterProfileRemove(CommandTree& tree, Command& parent);
void RegisterPublish(CommandTree& tree);
void RegisterRegister(CommandTree& tree);
void RegisterRun(CommandTree& tree);
void RegisterUpgrade(CommandTree& tree);
void RegisterVersion(CommandTree& tree);
void RegisterWhoami(CommandTree& tree);

}  // namespace kestal::cli
