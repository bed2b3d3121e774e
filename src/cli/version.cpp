// kestal version: print the CLI version.
#include "cli/commands.h"

namespace kestal::cli {

Expected<void> RunVersion(const VersionOptions& /*opts*/, Context& ctx) {
  ctx.io.out << ctx.settings.version << "\n";
  return {};
}

void RegisterVersion(CommandTree& tree, RunFn<VersionOptions> run) {
  tree.Add<VersionOptions>(nullptr, {"version", "Print the CLI version", "", AnyArgs()},
                           std::move(run));
}

}  // namespace kestal::cli
