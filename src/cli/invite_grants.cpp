// kestal invite grants: list active grants for a private agent.
#include "cli/commands.h"
#include "invite/invite.h"
#include "support/columns.h"

namespace kestal::cli {
namespace {

struct InviteGrantsOptions {
  std::vector<std::string> args;
};

Expected<void> RunInviteGrants(const InviteGrantsOptions& opts, Context& ctx) {
  KESTAL_TRY_ASSIGN(const invite::Backend backend, invite::ConnectBackend(ctx), "");
  KESTAL_TRY_ASSIGN(const auto grants, invite::ListGrants(backend, opts.args[0]), "");
  if (grants.empty()) {
    ctx.io.out << "No active grants.\n";
    return {};
  }
  support::ColumnWriter table;
  table.AddLine("ID\tSCOPE\tGRANTEE\tCREATED");
  for (const auto& g : grants) {
    table.AddRow({g.id, g.scope, g.Grantee(), g.created_at});
  }
  ctx.io.out << table.Render();
  return {};
}

}  // namespace

void RegisterInviteGrants(CommandTree& tree, Command& parent) {
  tree.Add<InviteGrantsOptions>(
      &parent, {"grants <agentName>", "List active grants for a private agent", "", ExactArgs(1)},
      RunInviteGrants);
}

}  // namespace kestal::cli
