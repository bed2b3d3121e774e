// Post-run hook: the notice about a newer release.
#include "cli/hooks.h"

namespace kestal::cli {

// No release check yet: nothing to announce.
void ShowUpdateNotice(Context& /*ctx*/) {}

}  // namespace kestal::cli
