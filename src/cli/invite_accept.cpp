// kestal invite accept: accept an agent invitation.
#include "cli/commands.h"
#include "invite/invite.h"

namespace kestal::cli {

// Connects first, then trades the token for access. The agent's name comes from the backend's
// reply, because the token is all the user typed. The ExactArgs(1) given at registration is what
// makes args[0] valid.
Expected<void> RunInviteAccept(const InviteAcceptOptions& opts, Context& ctx) {
  KESTAL_TRY_ASSIGN(const invite::Backend backend, invite::ConnectBackend(ctx), "");
  KESTAL_TRY_ASSIGN(const std::string agent, invite::AcceptInvitation(backend, opts.args[0]), "");
  ctx.io.out << "Access granted to " << agent << "\n";
  return {};
}

void RegisterInviteAccept(CommandTree& tree, Command& parent, RunFn<InviteAcceptOptions> run) {
  tree.Add<InviteAcceptOptions>(
      &parent, {"accept <token>", "Accept an agent invitation", "", ExactArgs(1)}, std::move(run));
}

}  // namespace kestal::cli
