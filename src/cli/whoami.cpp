// kestal whoami: show the active profile and its key.
#include "cli/commands.h"

namespace kestal::cli {
namespace {

struct WhoamiOptions {
  bool json = false;
};

Expected<void> RunWhoami(const WhoamiOptions& /*opts*/, Context& /*ctx*/) {
  return Fail("whoami is not implemented yet");
}

}  // namespace

void RegisterWhoami(CommandTree& tree) {
  tree.Add<WhoamiOptions>(nullptr,
                          {"whoami", "Display the current authenticated identity",
                           "",
                           AnyArgs()},
                          RunWhoami)
      .Flag(&WhoamiOptions::json, "json", "", "Output structured JSON");
}

}  // namespace kestal::cli
