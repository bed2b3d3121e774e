// kestal upgrade: install the latest release from npm.
#include "cli/commands.h"

namespace kestal::cli {
namespace {

struct UpgradeOptions {

};

Expected<void> RunUpgrade(const UpgradeOptions& /*opts*/, Context& /*ctx*/) {
  return Fail("upgrade is not implemented yet");
}

}  // namespace

void RegisterUpgrade(CommandTree& tree) {
  tree.Add<UpgradeOptions>(nullptr,
                          {"upgrade", "Check for and install CLI updates",
                           R"(Check npm for a newer version of the Kestal CLI and self-update.)",
                           AnyArgs()},
                          RunUpgrade);
}

}  // namespace kestal::cli
