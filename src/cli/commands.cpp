// The command tree's contents.
#include "cli/commands.h"

#include "cli/hooks.h"

namespace kestal::cli {

void RegisterAll(CommandTree& tree, Context& ctx) {
  RegisterCheck(tree);
  RegisterDashboard(tree);
  LoadDeployPlugins(ctx);  // attaching deploy loads the user's plugins, before .env is read
  RegisterDeploy(tree);
  RegisterDev(tree);
  RegisterInit(tree, ctx);
  RegisterInvite(tree);
  RegisterLogin(tree);
  RegisterLogout(tree);
  RegisterProfile(tree);
  RegisterPublish(tree);
  RegisterRegister(tree);
  RegisterRun(tree);
  RegisterUpgrade(tree);
  RegisterVersion(tree);
  RegisterWhoami(tree);
}

}  // namespace kestal::cli
