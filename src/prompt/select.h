// The arrow-key selection list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "prompt/console.h"
#include "prompt/rows.h"
#include "support/error.h"

namespace kestal::prompt {

/// Lets the user pick one option with the arrow keys; `selected` is highlighted first.
/// Without a terminal (or raw mode) it writes nothing and returns `selected`. On a
/// terminal that cannot move its cursor (Console::dumb) the options are a numbered list
/// and the answer a typed number; an empty answer or the end of input is `selected`.
/// Ctrl-C restores the terminal and ends the process with status 1.
[[nodiscard]] Expected<int> InteractiveSelect(Console& console, std::string_view label,
                                              const std::vector<std::string>& options, int selected,
                                              std::string_view help);

}  // namespace kestal::prompt
