// kestal profile list: list profiles.
#include "cli/commands.h"
#include "identity/profiles.h"

namespace kestal::cli {
namespace {

// The mark follows the saved choice, not --profile or KESTAL_PROFILE.
}  // namespace

Expected<void> RunProfileList(const ProfileListOptions& /*opts*/, Context& ctx) {
  KESTAL_TRY_ASSIGN(const auto contexts, identity::profiles::Load(ctx.dirs), "");
  for (const auto& [name, profile] : contexts.profiles) {
    ctx.io.out << (name == contexts.active ? "* " : "  ") << name << "  "
               << (profile.base_url.empty() ? "Kestal Network (default)" : profile.base_url)
               << "\n";
  }
  return {};
}

void RegisterProfileList(CommandTree& tree, Command& parent, RunFn<ProfileListOptions> run) {
  tree.Add<ProfileListOptions>(&parent, {"list", "List profiles", "", AnyArgs()}, std::move(run));
}

}  // namespace kestal::cli
