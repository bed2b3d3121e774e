// The card schema compiled at build time is the one the compiler makes from the embedded
// text at run time.
#include "card/embedded_schema.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jsonschema/node.h"
#include "support/resources.h"
#include "testing/same_schema.h"

namespace kestal::card {
namespace {

TEST(EmbeddedCardSchema, IsTheCompiledEmbeddedText) {
  const auto text = support::FindResource("agent-card.schema.json");
  ASSERT_TRUE(text.has_value());
  auto compiled =
      jsonschema::Schema::Compile(nlohmann::json::parse(*text), "agent-card.schema.json");
  ASSERT_TRUE(compiled.has_value()) << compiled.error();
  EXPECT_TRUE(testing::SameCompiledSchema(*compiled, EmbeddedCardSchema()));
}

// Every pattern of the card schema comes with its automaton: a value that reaches one
// never waits for RE2 to compile it.
TEST(EmbeddedCardSchema, EveryPatternHasAnAutomaton) {
  const jsonschema::Schema schema = EmbeddedCardSchema();
  size_t patterns = 0;
  for (const jsonschema::detail::Node& node : schema.compiled().nodes) {
    if (node.pattern) {
      ++patterns;
      EXPECT_NE(node.pattern->dfa(), nullptr) << node.pattern->where();
    }
    for (const auto& [pattern, child] : node.pattern_properties) {
      ++patterns;
      EXPECT_NE(pattern->dfa(), nullptr) << pattern->where();
    }
  }
  EXPECT_GT(patterns, 0u);
}

}  // namespace
}  // namespace kestal::card
