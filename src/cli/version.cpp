// kestal version: print the CLI version.
#include "cli/commands.h"

namespace kestal::cli {
namespace {

struct VersionOptions {};

Expected<void> RunVersion(const VersionOptions& /*opts*/, Context& ctx) {
  ctx.io.out << ctx.settings.version << "\n";
  return {};
}

}  // namespace

void RegisterVersion(CommandTree& tree) {
  tree.Add<VersionOptions>(nullptr, {"version", "Print the CLI version", "", AnyArgs()},
                           RunVersion);
}

}  // namespace kestal::cli
