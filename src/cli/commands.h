// Registration of every command; one file per command under cli/.
#pragma once

#include "cli/command.h"
#include "cli/options.h"

namespace kestal::cli {

// Declares how commands enter the tree and what they do when run. A registration stores its run
// function in the tree, and that function is called only later, with the options filled in and a
// Context. Passing another function swaps the behaviour while the flags and argument rule stay the
// same, so a test can look at the parsed options without the command's real effects.
void RegisterAll(CommandTree& tree, Context& ctx);

// Each command's behaviour, and its registration with the run function a test may replace.

Expected<void> RunCheck(const CheckOptions& opts, Context& ctx);
// The default is given only here; C++ does not allow the definition to repeat it. The function is
// moved into the tree, so whatever a replacement captures by reference must outlive the tree.
void RegisterCheck(CommandTree& tree, RunFn<CheckOptions> run = RunCheck);
Expected<void> RunDashboard(const DashboardOptions& opts, Context& ctx);
void RegisterDashboard(CommandTree& tree, RunFn<DashboardOptions> run = RunDashboard);
Expected<void> RunDeploy(const DeployOptions& opts, Context& ctx);
void RegisterDeploy(CommandTree& tree, RunFn<DeployOptions> run = RunDeploy);
Expected<void> RunDev(const DevOptions& opts, Context& ctx);
void RegisterDev(CommandTree& tree, RunFn<DevOptions> run = RunDev);
Expected<void> RunInit(const InitOptions& opts, Context& ctx);
// Takes the context at registration as well, through a const reference. The run function still
// receives its own mutable Context when it is called.
void RegisterInit(CommandTree& tree, const Context& ctx, RunFn<InitOptions> run = RunInit);
// Has no run parameter, so there is nothing to replace at this level; a test replaces the run
// function of a single subcommand below instead.
void RegisterInvite(CommandTree& tree);
Expected<void> RunInviteSend(const InviteSendOptions& opts, Context& ctx);
// The parent is a reference and must already be in the tree, whereas CommandTree::Add reads a null
// parent as the root. The reference stays valid while siblings are added, because children are
// held by unique_ptr and growing the vector moves only the pointers.
void RegisterInviteSend(CommandTree& tree, Command& parent,
                        RunFn<InviteSendOptions> run = RunInviteSend);
Expected<void> RunInviteList(const InviteListOptions& opts, Context& ctx);
void RegisterInviteList(CommandTree& tree, Command& parent,
                        RunFn<InviteListOptions> run = RunInviteList);
Expected<void> RunInviteAccept(const InviteAcceptOptions& opts, Context& ctx);
void RegisterInviteAccept(CommandTree& tree, Command& parent,
                          RunFn<InviteAcceptOptions> run = RunInviteAccept);
Expected<void> RunInviteRevoke(const InviteRevokeOptions& opts, Context& ctx);
void RegisterInviteRevoke(CommandTree& tree, Command& parent,
                          RunFn<InviteRevokeOptions> run = RunInviteRevoke);
Expected<void> RunInviteGrants(const InviteGrantsOptions& opts, Context& ctx);
void RegisterInviteGrants(CommandTree& tree, Command& parent,
                          RunFn<InviteGrantsOptions> run = RunInviteGrants);
Expected<void> RunLogin(const LoginOptions& opts, Context& ctx);
void RegisterLogin(CommandTree& tree, RunFn<LoginOptions> run = RunLogin);
Expected<void> RunLogout(const LogoutOptions& opts, Context& ctx);
void RegisterLogout(CommandTree& tree, RunFn<LogoutOptions> run = RunLogout);
// Follows the same pattern as invite: the subcommands take this command as their parent and carry
// the run functions.
void RegisterProfile(CommandTree& tree);
Expected<void> RunProfileList(const ProfileListOptions& opts, Context& ctx);
void RegisterProfileList(CommandTree& tree, Command& parent,
                         RunFn<ProfileListOptions> run = RunProfileList);
Expected<void> RunProfileUse(const ProfileUseOptions& opts, Context& ctx);
void RegisterProfileUse(CommandTree& tree, Command& parent,
                        RunFn<ProfileUseOptions> run = RunProfileUse);
Expected<void> RunProfileRename(const ProfileRenameOptions& opts, Context& ctx);
void RegisterProfileRename(CommandTree& tree, Command& parent,
                           RunFn<ProfileRenameOptions> run = RunProfileRename);
Expected<void> RunProfileRemove(const ProfileRemoveOptions& opts, Context& ctx);
void RegisterProfileRemove(CommandTree& tree, Command& parent,
                           RunFn<ProfileRemoveOptions> run = RunProfileRemove);
Expected<void> RunPublish(const PublishOptions& opts, Context& ctx);
void RegisterPublish(CommandTree& tree, RunFn<PublishOptions> run = RunPublish);
Expected<void> RunRegister(const RegisterOptions& opts, Context& ctx);
void RegisterRegister(CommandTree& tree, RunFn<RegisterOptions> run = RunRegister);
Expected<void> RunRun(const RunOptions& opts, Context& ctx);
void RegisterRun(CommandTree& tree, RunFn<RunOptions> run = RunRun);
Expected<void> RunUpgrade(const UpgradeOptions& opts, Context& ctx);
void RegisterUpgrade(CommandTree& tree, RunFn<UpgradeOptions> run = RunUpgrade);
Expected<void> RunVersion(const VersionOptions& opts, Context& ctx);
void RegisterVersion(CommandTree& tree, RunFn<VersionOptions> run = RunVersion);
Expected<void> RunWhoami(const WhoamiOptions& opts, Context& ctx);
// As RunFn names its options type here, a plain lambda converts to it implicitly; a function
// taking another command's options does not compile.
void RegisterWhoami(CommandTree& tree, RunFn<WhoamiOptions> run = RunWhoami);

}  // namespace kestal::cli
