// A small terminal screen for tests: what a terminal of a given size shows after some
// output, so that a test can see whether a prompt redrew itself in place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestal::testing {

/// Understands what the prompts write: UTF-8 text (wide characters take two cells),
/// automatic wrapping at the last column (deferred, as xterm does), carriage return, line
/// feed (scrolling at the bottom), backspace, cursor up/down/forward/back (CSI A/B/C/D),
/// erase below (CSI J) and erase line (CSI K). Other escape sequences change nothing.
class Screen {
 public:
  Screen(int columns, int rows);

  void Write(std::string_view bytes);
  /// Puts the cursor somewhere, as earlier output would have.
  void MoveTo(int row, int column);

  /// The text of one row, trailing blanks removed.
  [[nodiscard]] std::string Row(int row) const;
  [[nodiscard]] int cursor_row() const { return row_; }
  [[nodiscard]] int cursor_column() const { return column_; }
  /// The highest row (smallest index) the cursor has been on since the last MoveTo.
  [[nodiscard]] int highest_row() const { return highest_row_; }

 private:
  void Print(std::string_view glyph, int width);
  void LineFeed();
  void Csi(std::string_view params, char final);

  int columns_;
  int rows_;
  std::vector<std::vector<std::string>> cells_;  // one glyph per cell; "" is blank
  int row_ = 0;
  int column_ = 0;
  bool wrap_pending_ = false;
  int highest_row_ = 0;
  std::string pending_;  // an escape sequence or UTF-8 character not yet complete
};

}  // namespace kestal::testing
