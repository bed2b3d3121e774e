// kestal upgrade: install the latest release from npm.
#include "selfupdate/upgrade.h"
#include "cli/commands.h"
#include "support/process.h"

namespace kestal::cli {

// Gathers the transport, output stream, download origins, install locations and running platform
// into one UpgradeEnv and passes it with the current version to selfupdate::runUpgrade, whose
// result is returned unchanged. The command logic thus reads its inputs from that struct and not
// from Context.
Expected<void> RunUpgrade(const UpgradeOptions& /*opts*/, Context& ctx) {
  const selfupdate::UpgradeEnv env{
      .http = ctx.http,
      .out = ctx.io.out,
      .registry = ctx.origins.npm_registry,
      .install_script = ctx.origins.install_script,
      .platform = selfupdate::RunningPlatform(),
      .install_dir = ctx.env.Get("KESTAL_INSTALL_DIR"),
      .executable = support::ExecutablePath(),
      .home = ctx.dirs.home,
  };
  return selfupdate::runUpgrade(env, ctx.settings.version);
}

void RegisterUpgrade(CommandTree& tree, RunFn<UpgradeOptions> run) {
  tree.Add<UpgradeOptions>(
      nullptr,
      {"upgrade", "Check for and install CLI updates",
       R"(Check npm for a newer version of the Kestal CLI and self-update.)", AnyArgs()},
      std::move(run));
}

}  // namespace kestal::cli
