// Lexical path helpers and the depth-limited JSON parser.
#include "support/path.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json.h"

namespace kestal::support {
namespace {

// Compares the path helpers' results with exact strings, then feeds the JSON parser input at and
// past its depth limit, cut short, and with invalid UTF-8, checking the error text as well as the
// failure.
TEST(CleanPath, MatchesGoFilepathClean) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"a/./b", "a/b"},
      {"a//b/", "a/b"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"/../a", "/a"},
      {"/", "/"},
      {"/x/./handler.ts", "/x/handler.ts"},
      {"./handler.ts", "handler.ts"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << in;
  }
}

TEST(JoinPath, KeepsAbsoluteElementsInsideTheDirectory) {
  EXPECT_EQ(JoinPath("/p", "./handler.ts"), "/p/handler.ts");
  EXPECT_EQ(JoinPath("/p", "/etc/passwd"), "/p/etc/passwd");
  // A ".." in the element may climb out of the directory: the join is cleaned, not confined.
  EXPECT_EQ(JoinPath("/p/q", "../h.py"), "/p/h.py");
  EXPECT_EQ(JoinPath(".", "h.py"), "h.py");
  EXPECT_EQ(JoinPath("", "a//b"), "a/b");
  EXPECT_EQ(DirOfPath("/p/agent-card.json"), "/p");
  EXPECT_EQ(DirOfPath("agent-card.json"), ".");
  EXPECT_EQ(DirOfPath("/agent-card.json"), "/");
}

TEST(ParseJsonLimited, RejectsDeepNestingAndStripsTheParserTag) {
  // The limit is inclusive: three levels pass at 3, a fourth fails.
  EXPECT_TRUE(ParseJsonLimited("[[[1]]]", 3));
  auto deep = ParseJsonLimited("[[[[1]]]]", 3);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().what(), "nesting depth exceeds 3");
  // Brackets inside strings do not count, escaped quotes do not end a string.
  EXPECT_TRUE(ParseJsonLimited(R"({"a":"[[[[\"{{{{"})", 1));
  // The input ends after column 1, so the parser reports column 2. Matching from the start of the
  // text also proves that the library's own tag is gone.
  auto bad = ParseJsonLimited("{", 8);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().what().starts_with("parse error at line 1, column 2"))
      << bad.error().what();
  // The byte 0xff cannot occur in UTF-8; the message has to show it as the four characters \xff.
  auto utf8 = ParseJsonLimited("{\"a\":\"\xff\"}", 8);
  ASSERT_FALSE(utf8);
  EXPECT_NE(utf8.error().what().find("\\xff"), std::string::npos) << utf8.error().what();
  // A million unclosed brackets fail fast instead of exhausting the stack.
  EXPECT_FALSE(ParseJsonLimited(std::string(1'000'000, '['), 512));
}

}  // namespace
}  // namespace kestal::support
