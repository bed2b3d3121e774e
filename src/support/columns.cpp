// Column alignment.
#include "support/columns.h"

#include "support/strings.h"

namespace kestal::support {

void ColumnWriter::AddLine(std::string_view line) { rows_.push_back(Split(line, "\t")); }

void ColumnWriter::AddRow(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }

std::string ColumnWriter::Render() const {
  // A row's last cell ends the line and never widens a column.
  std::vector<size_t> widths;
  for (const auto& row : rows_) {
    // Writing i + 1 < size instead of i < size - 1 keeps an empty row from wrapping around.
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (widths.size() <= i) {
        widths.resize(i + 1, 0);
      }
      widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows_) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) {
        // widths[i] is at least this cell's width, so the count cannot drop below padding_. With
        // padding 2, "g-1" in a column whose widest cell is "grant-22" gets 8 + 2 - 3 = 7 spaces.
        out.append(widths[i] + padding_ - DisplayWidth(row[i]), ' ');
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace kestal::support
