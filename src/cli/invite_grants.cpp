// kestal invite grants: list active grants for a private agent.
#include "cli/commands.h"
#include "invite/invite.h"
#include "support/columns.h"

namespace kestal::cli {

// An agent without grants gets a sentence instead of a bare table header and still counts as
// success; a failed connection or listing is returned as an error.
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
    // The cells must follow the order of the tab-separated header above, since nothing else ties a
    // value to its column.
    table.AddRow({g.id, g.scope, g.Grantee(), g.created_at});
  }
  ctx.io.out << table.Render();
  return {};
}

void RegisterInviteGrants(CommandTree& tree, Command& parent, RunFn<InviteGrantsOptions> run) {
  tree.Add<InviteGrantsOptions>(
      &parent, {"grants <agentName>", "List active grants for a private agent", "", ExactArgs(1)},
      std::move(run));
}

}  // namespace kestal::cli
