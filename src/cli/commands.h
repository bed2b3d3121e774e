// Registration of every command; one file per command under cli/.
#pragma once

#include "cli/command.h"
#include "cli/options.h"

namespace kestal::cli {

void RegisterAll(CommandTree& tree, Context& ctx);

// Each command's behaviour, and its registration with the run function a test may replace.

void RegisterCheck(CommandTree& tree);
void RegisterDashboard(CommandTree& tree);
Expected<void> RunDeploy(const DeployOptions& opts, Context& ctx);
void RegisterDeploy(CommandTree& tree, RunFn<DeployOptions> run = RunDeploy);
Expected<void> RunDev(const DevOptions& opts, Context& ctx);
void RegisterDev(CommandTree& tree, RunFn<DevOptions> run = RunDev);
Expected<void> RunInit(const InitOptions& opts, Context& ctx);
void RegisterInit(CommandTree& tree, const Context& ctx, RunFn<InitOptions> run = RunInit);
void RegisterInvite(CommandTree& tree);
Expected<void> RunInviteSend(const InviteSendOptions& opts, Context& ctx);
void RegisterInviteSend(CommandTree& tree, Command& parent,
                        RunFn<InviteSendOptions> run = RunInviteSend);
void RegisterInviteList(CommandTree& tree, Command& parent);
void RegisterInviteAccept(CommandTree& tree, Command& parent);
Expected<void> RunInviteRevoke(const InviteRevokeOptions& opts, Context& ctx);
void RegisterInviteRevoke(CommandTree& tree, Command& parent,
                          RunFn<InviteRevokeOptions> run = RunInviteRevoke);
void RegisterInviteGrants(CommandTree& tree, Command& parent);
Expected<void> RunLogin(const LoginOptions& opts, Context& ctx);
void RegisterLogin(CommandTree& tree, RunFn<LoginOptions> run = RunLogin);
void RegisterLogout(CommandTree& tree);
void RegisterProfile(CommandTree& tree);
void RegisterProfileList(CommandTree& tree, Command& parent);
void RegisterProfileUse(CommandTree& tree, Command& parent);
void RegisterProfileRename(CommandTree& tree, Command& parent);
void RegisterProfileRemove(CommandTree& tree, Command& parent);
Expected<void> RunPublish(const PublishOptions& opts, Context& ctx);
void RegisterPublish(CommandTree& tree, RunFn<PublishOptions> run = RunPublish);
void RegisterRegister(CommandTree& tree);
void RegisterRun(CommandTree& tree);
void RegisterUpgrade(CommandTree& tree);
void RegisterVersion(CommandTree& tree);
void RegisterWhoami(CommandTree& tree);

}  // namespace kestal::cli
