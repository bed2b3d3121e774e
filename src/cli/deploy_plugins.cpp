// Start-up: the user's deploy plugins.
#include "cli/hooks.h"

namespace kestal::cli {

// Plugin manifests are not read yet.
void LoadDeployPlugins(Context& /*ctx*/) {}

}  // namespace kestal::cli
