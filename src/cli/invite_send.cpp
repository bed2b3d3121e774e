// kestal invite send: send an invitation to access a private agent.
#include "cli/commands.h"
#include "invite/invite.h"

namespace kestal::cli {

// The target flags are checked before connecting, so a wrong combination is refused without
// contacting the backend. The confirmation is printed only once SendInvitation has succeeded.
Expected<void> RunInviteSend(const InviteSendOptions& opts, Context& ctx) {
  KESTAL_TRY(invite::CheckOneOf(opts.email, opts.org), "");
  KESTAL_TRY_ASSIGN(const invite::Backend backend, invite::ConnectBackend(ctx), "");
  KESTAL_TRY(invite::SendInvitation(backend, opts.args[0], {opts.email, opts.org}), "");
  // Picks the wording by whichever target was given; after CheckOneOf, an empty org means the
  // invitation went by email.
  if (!opts.org.empty()) {
    ctx.io.out << "Invitation sent to org " << opts.org << "\n";
  } else {
    ctx.io.out << "Invitation sent to " << opts.email << "\n";
  }
  return {};
}

void RegisterInviteSend(CommandTree& tree, Command& parent, RunFn<InviteSendOptions> run) {
  tree.Add<InviteSendOptions>(
          &parent,
          {"send <agentName>", "Send an invitation to access a private agent", "", ExactArgs(1)},
          std::move(run))
      .Flag(&InviteSendOptions::email, "email", "", "Email address of the invitee")
      .Flag(&InviteSendOptions::org, "org", "", "Organization slug to invite");
}

}  // namespace kestal::cli
