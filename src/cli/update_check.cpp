// Post-run hook: the notice about a newer release.
#include "cli/hooks.h"
#include "selfupdate/notice.h"

namespace kestal::cli {

void ShowUpdateNotice(Context& ctx) { selfupdate::checkForUpdateNotice(ctx); }

}  // namespace kestal::cli
