// Screen rows of drawn lines.
#include "prompt/rows.h"

#include <algorithm>

#include "support/display_width.h"

namespace kestal::prompt {

// Turns line widths into screen rows by rounding up: 61 columns at width 60 give (61 + 59) / 60 =
// 2. physicalLines divides by width, which must be positive.
int physicalLines(int n, int width) {
  if (n <= 0) {
    return 1;
  }
  return (n + width - 1) / width;
}

int LineRows(std::string_view text, int width) {
  // A width below 1 counts as 1, so no negative value reaches the size_t cast.
  return static_cast<int>(support::WrappedRows(text, static_cast<size_t>(std::max(width, 1))));
}

int TerminalWidth(Console& console) {
  const int width = console.terminal.Columns(console.out_fd);
  return width < 1 ? 80 : width;
}

}  // namespace kestal::prompt
