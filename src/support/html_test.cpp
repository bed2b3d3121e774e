// One escaper, several pages: each set of rules keeps the bytes its page was written with.
#include "support/html.h"

#include <gtest/gtest.h>

namespace kestal::support {
namespace {

TEST(HtmlEscape, EachRuleSetWritesItsOwnReferences) {
  // The explicit length 2 keeps the NUL in the string; built from the bare literal, it would end
  // before it.
  const std::string input = std::string("<a href=\"x\">it's a+b & c</a>") + std::string("\0!", 2);
  struct Case {
    const char* name;
    HtmlEscapeRules rules;
    std::string want;
  };
  // Three rows end with the NUL unchanged. In the template row it has become the three bytes EF BF
  // BD, so a plain literal is enough there.
  const Case cases[] = {
      {"default",
       {},
       "&lt;a href=&quot;x&quot;&gt;it&#39;s a+b &amp; c&lt;/a&gt;" + std::string("\0!", 2)},
      {"double-quoted only", kHtmlDoubleQuotedOnly,
       "&lt;a href=&quot;x&quot;&gt;it's a+b &amp; c&lt;/a&gt;" + std::string("\0!", 2)},
      {"numeric quotes", kHtmlNumericQuotes,
       "&lt;a href=&#34;x&#34;&gt;it&#39;s a+b &amp; c&lt;/a&gt;" + std::string("\0!", 2)},
      {"template text", kHtmlTemplateText,
       "&lt;a href=&#34;x&#34;&gt;it&#39;s a&#43;b &amp; c&lt;/a&gt;\xEF\xBF\xBD!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HtmlEscape(input, c.rules), c.want) << c.name;
  }
}

TEST(HtmlEscape, LeavesPlainAndMultibyteTextAlone) {
  // The default rules and the set that replaces the most characters stand for the others.
  for (const HtmlEscapeRules& rules : {HtmlEscapeRules{}, kHtmlTemplateText}) {
    EXPECT_EQ(HtmlEscape("", rules), "");
    // The bytes of the accented letter and the dash are all above 0x7f, so they match no escaped
    // character.
    EXPECT_EQ(HtmlEscape("caf\xc3\xa9 \xe2\x80\x94 ok", rules), "caf\xc3\xa9 \xe2\x80\x94 ok");
  }
}

}  // namespace
}  // namespace kestal::support
