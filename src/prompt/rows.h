// How many screen rows drawn lines take, so that a prompt can move the cursor back over
// what it drew and draw it again in place.
#pragma once

#include <string_view>

#include "prompt/console.h"

namespace kestal::prompt {

/// Screen rows a line `n` columns wide takes on a terminal `width` columns wide; an empty
/// line takes one.
int physicalLines(int n, int width);

/// Screen rows the text takes, counted in display columns: escape sequences take none,
/// wide characters two (support::WrappedRows).
int LineRows(std::string_view text, int width);

/// The column count of the console's output, or 80 when it is unknown.
int TerminalWidth(Console& console);

}  // namespace kestal::prompt
