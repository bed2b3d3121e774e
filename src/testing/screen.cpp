// The test screen.
#include "testing/screen.h"

#include <algorithm>
#include <cstdlib>

#include "support/display_width.h"

namespace kestal::testing {
namespace {

// What the cell under the right half of a wide glyph holds.
constexpr char kRightHalf = '\x01';

// Bytes a UTF-8 sequence with this lead byte has; 1 for anything else.
size_t SequenceLength(unsigned char lead) {
  // The bytes 0xC0, 0xC1 and 0xF5 upwards never begin valid UTF-8, so they fall through to 1, as
  // does a stray continuation byte. Write() then handles them alone instead of waiting for more.
  if (lead >= 0xF0 && lead <= 0xF4) {
    return 4;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    return 3;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    return 2;
  }
  return 1;
}

char32_t Decode(std::string_view s) {
  if (s.size() == 1) {
    return static_cast<unsigned char>(s[0]);
  }
  // The shift keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. E2 82 AC gives 2, then 130, then 8364, which is U+20AC.
  char32_t c = static_cast<unsigned char>(s[0]) & (0x7F >> s.size());
  for (size_t i = 1; i < s.size(); ++i) {
    c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return c;
}

}  // namespace

Screen::Screen(int columns, int rows)
    : columns_(columns),
      rows_(rows),
      cells_(static_cast<size_t>(rows), std::vector<std::string>(static_cast<size_t>(columns))) {}

void Screen::MoveTo(int row, int column) {
  row_ = std::clamp(row, 0, rows_ - 1);
  column_ = std::clamp(column, 0, columns_ - 1);
  wrap_pending_ = false;
  // Restarts the record of the topmost row reached, which LineFeed() and Csi() then update.
  highest_row_ = row_;
}

std::string Screen::Row(int row) const {
  std::string out;
  for (const std::string& cell : cells_[static_cast<size_t>(row)]) {
    // The marker is skipped, so a wide glyph appears once in the text although it fills two cells.
    if (cell.size() != 1 || cell[0] != kRightHalf) {
      out += cell.empty() ? " " : cell;
    }
  }
  // For a blank row the search returns npos, and npos + 1 wraps to 0, giving "".
  return out.substr(0, out.find_last_not_of(' ') + 1);
}

// Moves down without touching the column. On the last row the grid scrolls instead, and
// `highest_row_` drops by one to follow its content up; it can go below zero once that row has
// scrolled off.
void Screen::LineFeed() {
  wrap_pending_ = false;
  if (row_ + 1 < rows_) {
    ++row_;
    return;
  }
  cells_.erase(cells_.begin());
  cells_.emplace_back(static_cast<size_t>(columns_));
  --highest_row_;
}

void Screen::Print(std::string_view glyph, int width) {
  // A glyph in the last column leaves the wrap pending, so a full line followed by "\r\n" uses one
  // row, not two. With 80 columns, a wide glyph at column 79 wraps first because 79 + 2 exceeds
  // 80.
  if (wrap_pending_ || column_ + width > columns_) {
    column_ = 0;
    LineFeed();
  }
  auto& line = cells_[static_cast<size_t>(row_)];
  line[static_cast<size_t>(column_)] = std::string(glyph);
  if (width == 2) {
    line[static_cast<size_t>(column_ + 1)].assign(1, kRightHalf);
  }
  column_ += width;
  if (column_ >= columns_) {
    column_ = columns_ - 1;
    wrap_pending_ = true;
  }
}

void Screen::Csi(std::string_view params, char final) {
  // A missing or zero count means 1, so "ESC [ A" moves up one row.
  const int n = std::max(1, std::atoi(std::string(params).c_str()));
  auto& line = cells_[static_cast<size_t>(row_)];
  switch (final) {
    case 'A':
      row_ = std::max(0, row_ - n);
      break;
    case 'B':
      row_ = std::min(rows_ - 1, row_ + n);
      break;
    case 'C':
      column_ = std::min(columns_ - 1, column_ + n);
      break;
    case 'D':
      column_ = std::max(0, column_ - n);
      break;
    case 'J':
      std::fill(line.begin() + column_, line.end(), std::string());
      for (int r = row_ + 1; r < rows_; ++r) {
        std::fill(cells_[static_cast<size_t>(r)].begin(), cells_[static_cast<size_t>(r)].end(),
                  std::string());
      }
      break;
    case 'K':
      std::fill(line.begin() + column_, line.end(), std::string());
      break;
    default:
      return;  // colours, cursor visibility: nothing on the grid changes
  }
  wrap_pending_ = false;
  highest_row_ = std::min(highest_row_, row_);
}

void Screen::Write(std::string_view bytes) {
  for (const char ch : bytes) {
    // `pending_` survives between calls, so an escape sequence or a character split across two
    // writes is still put together.
    pending_ += ch;
    const auto lead = static_cast<unsigned char>(pending_[0]);
    if (lead == 0x1B) {
      if (pending_.size() == 1) {
        continue;
      }
      if (pending_[1] != '[') {  // a two-byte sequence: nothing to do
        pending_.clear();
        continue;
      }
      const auto last = static_cast<unsigned char>(pending_.back());
      // The size test is needed because '[' itself lies in the range of final bytes. For "ESC [ 2
      // A" the parameters are "2" and the final byte is 'A'.
      if (pending_.size() > 2 && last >= 0x40 && last <= 0x7E) {
        Csi(std::string_view(pending_).substr(2, pending_.size() - 3), pending_.back());
        pending_.clear();
      }
      continue;
    }
    if (pending_.size() < SequenceLength(lead)) {
      continue;
    }
    const std::string_view glyph = pending_;
    // Control bytes without a branch here, such as a tab, are dropped.
    if (glyph == "\r") {
      column_ = 0;
      wrap_pending_ = false;
    } else if (glyph == "\n") {
      LineFeed();
    } else if (glyph == "\b") {
      column_ = std::max(0, column_ - 1);
      wrap_pending_ = false;
    } else if (static_cast<unsigned char>(glyph[0]) >= 0x20) {
      Print(glyph, support::CodePointWidth(Decode(glyph)));
    }
    pending_.clear();
  }
}

}  // namespace kestal::testing
