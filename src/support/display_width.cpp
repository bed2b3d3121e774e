// Display width: escape sequences skipped, UTF-8 decoded, wide characters from a table.
#include "support/display_width.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace kestal::support {
namespace {

// East Asian Wide and Fullwidth blocks and the emoji shown in two columns by default,
// merged into ranges; a few narrow code points inside the larger emoji blocks are
// counted wide too, which is the safer error for redrawing a prompt in place.
constexpr std::pair<char32_t, char32_t> kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x18CFF},
    {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F300, 0x1F64F}, {0x1F680, 0x1FAFF},
    {0x20000, 0x3FFFD},
};

// Where the escape sequence starting at text[at] (an ESC byte) ends; an unfinished one
// runs to the end of the text.
size_t SkipEscape(std::string_view text, size_t at) {
  size_t i = at + 1;
  if (i >= text.size()) {
    return i;
  }
  if (text[i] == '[') {  // CSI: parameter and intermediate bytes, then a final byte
    for (++i; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x40 && c <= 0x7E) {
        return i + 1;
      }
    }
    return i;
  }
  if (text[i] == ']') {  // OSC: up to BEL or ESC backslash
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\a') {
        return i + 1;
      }
      if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '\\') {
        return i + 2;
      }
    }
    return i;
  }
  return i + 1;
}

// The code point starting at text[at] and its length; a byte that does not start a
// valid sequence stands for itself (length 1).
std::pair<char32_t, size_t> Decode(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t len = 1;
  char32_t c = lead;
  if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    c = lead & 0x07;
  } else if (lead >= 0xE0) {
    len = lead <= 0xEF ? 3 : 1;
    c = lead & 0x0F;
  } else if (lead >= 0xC2) {
    len = 2;
    c = lead & 0x1F;
  } else {
    return {lead, 1};
  }
  if (len == 1 || at + len > text.size()) {
    return {lead, 1};
  }
  for (size_t k = 1; k < len; ++k) {
    const auto cont = static_cast<unsigned char>(text[at + k]);
    if ((cont & 0xC0) != 0x80) {
      return {lead, 1};
    }
    c = (c << 6) | (cont & 0x3F);
  }
  return {c, len};
}

// Calls `glyph` with the columns of every character outside escape sequences, in order.
template <typename Glyph>
void ForEachGlyph(std::string_view text, Glyph glyph) {
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\033') {
      i = SkipEscape(text, i);
      continue;
    }
    const auto [c, len] = Decode(text, i);
    glyph(CodePointWidth(c));
    i += len;
  }
}

}  // namespace

int CodePointWidth(char32_t c) {
  const auto it = std::upper_bound(std::begin(kWide), std::end(kWide), c,
                                   [](char32_t v, const auto& range) { return v < range.first; });
  if (it == std::begin(kWide)) {
    return 1;
  }
  return c <= std::prev(it)->second ? 2 : 1;
}

size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  ForEachGlyph(text, [&](int w) { width += static_cast<size_t>(w); });
  return width;
}

size_t WrappedRows(std::string_view text, size_t width) {
  width = std::max<size_t>(width, 2);
  size_t rows = 1;
  size_t column = 0;
  ForEachGlyph(text, [&](int w) {
    const auto cells = static_cast<size_t>(w);
    if (column + cells > width) {
      ++rows;
      column = 0;
    }
    column += cells;
  });
  return rows;
}

}  // namespace kestal::support
