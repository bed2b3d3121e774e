// Root hooks around the handler: the notice about a newer release.
#include "cli/hooks.h"
#include "cli/root.h"
#include "selfupdate/notice.h"

namespace kestal::cli {

void StartUpdateCheck(Context& ctx) { ctx.services.Get<selfupdate::UpdateCheck>().Start(ctx); }

void ShowUpdateNotice(Context& ctx) {
  ctx.services.Get<selfupdate::UpdateCheck>().Finish(ctx, selfupdate::kNoticeWaitBound);
}

bool BackgroundWorkPending(Context& ctx) {
  return ctx.services.Get<selfupdate::UpdateCheck>().Pending();
}

}  // namespace kestal::cli
