// kestal invite list: list pending invitations for a private agent.
#include "cli/commands.h"
#include "invite/invite.h"
#include "support/columns.h"

namespace kestal::cli {

// Prints one row per invitation in the order the backend returned them. An empty list is a success
// with its own message, so the header never appears alone.
Expected<void> RunInviteList(const InviteListOptions& opts, Context& ctx) {
  KESTAL_TRY_ASSIGN(const invite::Backend backend, invite::ConnectBackend(ctx), "");
  KESTAL_TRY_ASSIGN(const auto invitations, invite::ListInvitations(backend, opts.args[0]), "");
  if (invitations.empty()) {
    ctx.io.out << "No pending invitations.\n";
    return {};
  }
  support::ColumnWriter table;
  table.AddLine("ID\tEMAIL\tSCOPE\tCREATED\tEXPIRES");
  for (const auto& inv : invitations) {
    // Five cells for the five header titles; a column added to one must be added to the other at
    // the same position.
    table.AddRow({inv.id, inv.email, inv.scope, inv.created_at, inv.expires_at});
  }
  ctx.io.out << table.Render();
  return {};
}

void RegisterInviteList(CommandTree& tree, Command& parent, RunFn<InviteListOptions> run) {
  tree.Add<InviteListOptions>(
      &parent,
      {"list <agentName>", "List pending invitations for a private agent", "", ExactArgs(1)},
      std::move(run));
}

}  // namespace kestal::cli
