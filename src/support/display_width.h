// How many terminal columns text takes.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestal::support {

/// Columns UTF-8 text takes on a terminal: escape sequences (CSI, OSC and two-byte ones)
/// take none, East Asian wide and fullwidth characters and emoji take two, every other
/// character (and every byte that is not valid UTF-8) takes one. The wide ranges are a
/// small fixed table, not the locale's, so the count is the same on every machine.
size_t DisplayWidth(std::string_view text);

/// Rows the text takes on a terminal `width` columns wide (at least 2) that wraps long
/// lines: a wide character with one column left on a row goes to the next. Text that
/// fills a row exactly takes just that row; empty text takes one.
size_t WrappedRows(std::string_view text, size_t width);

/// Columns one code point takes outside escape sequences: 1 or 2.
int CodePointWidth(char32_t c);

}  // namespace kestal::support
