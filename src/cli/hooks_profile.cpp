// Pre-run hook: the active profile's branding.
#include "cli/hooks.h"

namespace kestal::cli {

// Profiles are not stored yet; the default branding stays.
void ApplyActiveProfile(Context& /*ctx*/) {}

}  // namespace kestal::cli
