// Points where areas plug into the command shell's start-up and root hooks.
#pragma once

#include "context.h"

namespace kestal::cli {

/// Pre-run: resolves the active profile and applies its product name to the branding.
/// Silent on any error.
void ApplyActiveProfile(Context& ctx);

/// Pre-run: starts asking the registry for the newest release, beside the handler.
void StartUpdateCheck(Context& ctx);

/// Post-run: the notice about a newer release, after a successful command; waits for
/// the registry only a short while.
void ShowUpdateNotice(Context& ctx);

/// Start-up: loads the user's deploy plugins; a broken manifest prints
/// "Warning: deploy plugin load: ..." on stderr and the program goes on.
void LoadDeployPlugins(Context& ctx);

}  // namespace kestal::cli
