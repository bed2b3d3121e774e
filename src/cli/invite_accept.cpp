// kestal invite accept: accept an agent invitation.
#include "cli/commands.h"
#include "invite/invite.h"

namespace kestal::cli {
namespace {

struct InviteAcceptOptions {
  std::vector<std::string> args;
};

Expected<void> RunInviteAccept(const InviteAcceptOptions& opts, Context& ctx) {
  KESTAL_TRY_ASSIGN(const invite::Backend backend, invite::ConnectBackend(ctx), "");
  KESTAL_TRY_ASSIGN(const std::string agent, invite::AcceptInvitation(backend, opts.args[0]), "");
  ctx.io.out << "Access granted to " << agent << "\n";
  return {};
}

}  // namespace

void RegisterInviteAccept(CommandTree& tree, Command& parent) {
  tree.Add<InviteAcceptOptions>(
      &parent, {"accept <token>", "Accept an agent invitation", "", ExactArgs(1)}, RunInviteAccept);
}

}  // namespace kestal::cli
