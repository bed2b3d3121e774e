// The deploy target-name rule.
#include "deploy/target_name.h"

#include <gtest/gtest.h>

#include <string>

namespace kestal::deploy {
namespace {

// Runs ValidateTargetName over a table of names and compares the complete error text, so a change
// of wording fails here as well as a change of the rule. An empty expected error marks a name that
// must pass.
struct Case {
  const char* name;
  const char* error;  // "" = valid
};

TEST(ValidateTargetName, Table) {
  const Case cases[] = {
      {"my-target_2", ""},
      {"0", ""},
      {"cloudflare", ""},
      {"", "name is required"},
      {"Foo",
       "\"Foo\" must match ^[a-z0-9][a-z0-9_-]*$ (lowercase letters/digits, separated by - or _)"},
      {"-x",
       "\"-x\" must match ^[a-z0-9][a-z0-9_-]*$ (lowercase letters/digits, separated by - or _)"},
      {"a.b",
       "\"a.b\" must match ^[a-z0-9][a-z0-9_-]*$ (lowercase letters/digits, separated by - or _)"},
      {"a\nb",
       "\"a\\nb\" must match ^[a-z0-9][a-z0-9_-]*$ (lowercase letters/digits, separated by - or "
       "_)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ValidateTargetName(c.name);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      // ASSERT, not EXPECT: the next line reads error(), which exists only when the call failed.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().what(), c.error);
    }
  }
}

}  // namespace
}  // namespace kestal::deploy
