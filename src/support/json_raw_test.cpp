// Finding the exact text of values inside JSON documents.
#include "support/json_raw.h"

#include <gtest/gtest.h>

namespace kestal::support {
namespace {

// Follows paths through one awkward document and compares the spans found with its source text,
// then feeds in broken documents. Results are views into the text searched, so doc has to outlive
// them.
TEST(RawJsonAt, FindsExactText) {
  const std::string doc =
      R"( {"a" : {"list": [ 1, {"x" : "y\"}" }, [ ] ], "s": "caf\u00e9"},
    "dup": 1, "dup": {"z":1.50, "b":2}, "k\u0065y": null , "deep": [[["]"]]]} )";
  struct Case {
    const char* name;
    std::vector<JsonStep> path;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"root", {}, std::string_view(doc).substr(1, doc.size() - 2)},
      {"nested object keeps spacing", {"a", "list", size_t{1}}, R"({"x" : "y\"}" })"},
      {"number element", {"a", "list", size_t{0}}, "1"},
      {"empty array", {"a", "list", size_t{2}}, "[ ]"},
      {"escapes kept", {"a", "s"}, R"("caf\u00e9")"},
      {"last duplicate wins, key order and number text kept", {"dup"}, R"({"z":1.50, "b":2})"},
      {"escaped key matches decoded", {"key"}, "null"},
      {"bracket inside a string", {"deep", size_t{0}, size_t{0}, size_t{0}}, R"("]")"},
      {"missing key", {"nope"}, std::nullopt},
      {"index past the end", {"a", "list", size_t{3}}, std::nullopt},
      {"key on an array", {"a", "list", "x"}, std::nullopt},
      {"index on an object", {"a", size_t{0}}, std::nullopt},
      {"step into a scalar", {"a", "s", "x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RawJsonAt(doc, c.path), c.want);
  }
}

TEST(RawJsonAt, MalformedTextGivesNothing) {
  // In turn: a string without its closing quote, an inner object that never closes, a missing
  // colon, and no opening brace at all.
  for (const char* text : {R"({"a": "unterminated)", R"({"a": {"b": 1)", R"({"a" 1})", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(RawJsonAt(text, {"a"}), std::nullopt);
  }
}

}  // namespace
}  // namespace kestal::support
