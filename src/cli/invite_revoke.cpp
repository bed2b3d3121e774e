// kestal invite revoke: revoke access to a private agent.
#include "cli/commands.h"
#include "invite/invite.h"

namespace kestal::cli {

// The user names a person or an organization, but revoking needs a grant's id, so the agent's
// grants are listed and searched first. The flag check comes before the connection, so a bad
// combination costs no request.
Expected<void> RunInviteRevoke(const InviteRevokeOptions& opts, Context& ctx) {
  KESTAL_TRY(invite::CheckOneOf(opts.email, opts.org), "");
  KESTAL_TRY_ASSIGN(const invite::Backend backend, invite::ConnectBackend(ctx), "");
  const std::string& agent = opts.args[0];
  KESTAL_TRY_ASSIGN(const auto grants, invite::ListGrants(backend, agent), "");
  // The result points to a grant and is null when none matches, so grants has to stay alive until
  // the revocation below is done.
  const invite::Grant* grant = invite::FindGrant(grants, {opts.email, opts.org});
  if (grant == nullptr) {
    return Fail(opts.email.empty() ? "no active grant found for org " + opts.org
                                   : "no active grant found for email " + opts.email);
  }
  KESTAL_TRY(invite::RevokeGrant(backend, agent, grant->id), "");
  // An empty email means the target was the organization, which relies on CheckOneOf having
  // passed.
  if (opts.email.empty()) {
    ctx.io.out << "Access revoked for org " << opts.org << "\n";
  } else {
    ctx.io.out << "Access revoked for " << opts.email << "\n";
  }
  return {};
}

void RegisterInviteRevoke(CommandTree& tree, Command& parent, RunFn<InviteRevokeOptions> run) {
  tree.Add<InviteRevokeOptions>(
          &parent, {"revoke <agentName>", "Revoke access to a private agent", "", ExactArgs(1)},
          std::move(run))
      .Flag(&InviteRevokeOptions::email, "email", "", "Email of the user to revoke")
      .Flag(&InviteRevokeOptions::org, "org", "", "Organization ID to revoke");
}

}  // namespace kestal::cli
