// Start-up: the user's deploy plugins.
#include "cli/hooks.h"

#include <ostream>

#include "deploy/plugin.h"

namespace kestal::cli {

void LoadDeployPlugins(Context& ctx) {
  // Runs for every invocation: a missing directory costs one failed open.
  auto dir = deploy::DefaultPluginDir(ctx.dirs);
  if (!dir) {
    return;
  }
  if (auto loaded = deploy::LoadPlugins(deploy::Targets(ctx), *dir); !loaded) {
    ctx.io.err << "Warning: deploy plugin load: " << loaded.error().what() << "\n";
  }
}

}  // namespace kestal::cli
