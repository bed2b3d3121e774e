// Pre-run hook: the active profile's branding.
#include "cli/hooks.h"
#include "identity/profiles.h"

namespace kestal::cli {

// Commands that need a profile report their own errors; here a failure changes nothing.
void ApplyActiveProfile(Context& ctx) {
  auto active = identity::profiles::Active(ctx);
  if (active && !active->profile.product_name.empty()) {
    ctx.settings.product_name = active->profile.product_name;
  }
}

}  // namespace kestal::cli
