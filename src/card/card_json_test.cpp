// The one nesting limit of card text.
#include "card/card_json.h"

#include <gtest/gtest.h>

#include <string>

namespace kestal::card {
namespace {

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseCardJson, AcceptsTheLimitAndRejectsOneLevelMore) {
  // Deploy's card update once stopped at 64 levels; every reader now shares the one limit.
  EXPECT_TRUE(ParseCardJson(Nested(65)));
  EXPECT_TRUE(ParseCardJson(Nested(kMaxCardDepth)));
  auto deeper = ParseCardJson(Nested(kMaxCardDepth + 1));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().what(), "nesting depth exceeds 512");
}

}  // namespace
}  // namespace kestal::card
