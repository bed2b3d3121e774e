/*
 * Checks the escapers against exact expected text: one table runs each input through four of them,
 * and a second test covers commentType with its fallback for an empty type.
 */
#include "scaffold/escape.h"

#include <gtest/gtest.h>

namespace kestal::scaffold {
namespace {

// The table rows fill these fields by position, so their order here must match the columns there.
struct EscapeCase {
  std::string in;
  std::string json;     // jsonString
  std::string comment;  // sanitizeComment
  std::string html;     // htmlEscape
  std::string js;       // jsStringEscape
};

TEST(Escape, EveryContextKeepsCardTextInside) {
  const EscapeCase cases[] = {
      {"plain", "\"plain\"", "plain", "plain", "plain"},
      {"a\"b\\c", R"("a\"b\\c")", "a\"b\\c", "a&quot;b\\c", R"(a\u0022b\\c)"},
      {"</script><!--&", R"("\u003c/script\u003e\u003c!--\u0026")", "</script><!--&",
       "&lt;/script&gt;&lt;!--&amp;", R"(\u003c\/script\u003e\u003c!--\u0026)"},
      {"x\r\ny", R"("x\r\ny")", "x  y", "x\r\ny", R"(x\r\ny)"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")", "a b c", "a\u2028b\u2029c", R"(a\u2028b\u2029c)"},
      {"it's+`x`", R"("it's+`x`")", "it's+`x`", "it's+`x`", R"(it\u0027s\u002b\u0060x\u0060)"},
      {"https://h/p", R"("https://h/p")", "https://h/p", "https://h/p", R"(https:\/\/h\/p)"},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, since all rows share the same four checks.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(jsonString(c.in), c.json);
    EXPECT_EQ(sanitizeComment(c.in), c.comment);
    EXPECT_EQ(htmlEscape(c.in), c.html);
    EXPECT_EQ(jsStringEscape(c.in), c.js);
  }
}

TEST(Escape, CommentTypeNamesAnEmptyTypeUnknown) {
  EXPECT_EQ(commentType(""), "unknown");
  // The line break turns into a space because a non-empty type goes through sanitizeComment.
  EXPECT_EQ(commentType("text/plain\nx"), "text/plain x");
}

}  // namespace
}  // namespace kestal::scaffold
