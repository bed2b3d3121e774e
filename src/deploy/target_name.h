// The rule for a deploy target's name (plugins, kestal.config.json).
#pragma once

#include <string_view>

#include "support/error.h"

namespace kestal::deploy {

/// Lowercase letters and digits, then any of those plus "-" and "_".
Expected<void> ValidateTargetName(std::string_view name);

}  // namespace kestal::deploy
