// Aligns tab-separated cells into space-padded columns for tables on a terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/display_width.h"

namespace kestal::support {

/// Collects rows of cells and renders them with every column but the last padded with
/// spaces to the width of its widest cell (in terminal columns, see DisplayWidth) plus
/// `padding`. Each line ends with a newline.
class ColumnWriter {
 public:
  explicit ColumnWriter(size_t padding = 2) : padding_(padding) {}

  /// Adds one row; its cells are the tab-separated parts of `line`.
  void AddLine(std::string_view line);
  void AddRow(std::vector<std::string> cells);

  /// The aligned text of every row added so far.
  [[nodiscard]] std::string Render() const;

 private:
  size_t padding_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace kestal::support
