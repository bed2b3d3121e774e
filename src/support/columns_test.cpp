// Column alignment.
#include "support/columns.h"

#include <gtest/gtest.h>

namespace kestal::support {
namespace {

TEST(ColumnWriter, PadsToWidestCellPlusTwoAndLeavesLastColumn) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* want;
  };
  // Widths are terminal columns: "é" is two bytes but one column, so next to "ab" it gets 2 + 2 -
  // 1 = 3 spaces, and "漢字" fills four columns, so "abc" gets 3. In the first table the empty
  // GRANTEE cell is filled with 15 + 2 spaces, which keeps its date in line.
  const Case cases[] = {
      {"table",
       {"ID\tSCOPE\tGRANTEE\tCREATED", "g-1\tinvoke\tann@example.com\t2026-01-01",
        "grant-22\tadmin\t\t2026-02-02"},
       "ID        SCOPE   GRANTEE          CREATED\n"
       "g-1       invoke  ann@example.com  2026-01-01\n"
       "grant-22  admin                    2026-02-02\n"},
      {"last column is never padded, even when widest",
       {"a\tlong last cell", "bb\tx"},
       "a   long last cell\n"
       "bb  x\n"},
      {"characters, not bytes", {"é\tx", "ab\ty"}, "é   x\nab  y\n"},
      {"wide characters take two columns", {"漢字\tx", "abc\ty"}, "漢字  x\nabc   y\n"},
      {"escape sequences take none",
       {"\033[1mID\033[0m\tx", "abc\ty"},
       "\033[1mID\033[0m   x\nabc  y\n"},
      {"one column", {"only", "cells"}, "only\ncells\n"},
      {"empty column still gets its padding", {"\tx", "\ty"}, "  x\n  y\n"},
      {"no rows", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnWriter w;
    for (const auto& line : c.lines) {
      w.AddLine(line);
    }
    EXPECT_EQ(w.Render(), c.want);
  }
}

TEST(ColumnWriter, RowsAndLinesMixAndPaddingIsConfigurable) {
  // With padding 1 the first column is 3 + 1 wide, so "k" is followed by three spaces. Both ways
  // of adding feed the same rows.
  ColumnWriter w(1);
  w.AddRow({"key", "v"});
  w.AddLine("k\tvalue");
  EXPECT_EQ(w.Render(), "key v\nk   value\n");
}

}  // namespace
}  // namespace kestal::support
