// The struct-decoder member reader and its one error wording.
#include "support/json_member.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kestal::support {
namespace {

// Pins the exact wording of decoding errors, since callers show it as text. A table drives
// StringMember through each kind of JSON value under the key "k", and the second test calls
// UnmarshalError directly with free-form targets.
TEST(StringMember, AbsentAndNullAreEmptyOtherTypesFail) {
  struct Case {
    const char* name;
    const char* doc;
    const char* field;  // the path the message names; "" = the key
    const char* want;   // value, or the error text when `fails`
    bool fails;
  };
  // Integers and floats are both reported as "number". An empty string, an absent member and null
  // give the same "" result, so a caller cannot tell them apart.
  const Case cases[] = {
      {"string", R"({"k":"v"})", "", "v", false},
      {"empty string", R"({"k":""})", "", "", false},
      {"absent", R"({"other":1})", "", "", false},
      {"null", R"({"k":null})", "", "", false},
      {"number", R"({"k":5})", "", "cannot unmarshal number into field k of type string", true},
      {"float", R"({"k":1.5})", "", "cannot unmarshal number into field k of type string", true},
      {"bool", R"({"k":true})", "", "cannot unmarshal boolean into field k of type string", true},
      {"object with path", R"({"k":{}})", "dist.k",
       "cannot unmarshal object into field dist.k of type string", true},
      {"array", R"({"k":[]})", "", "cannot unmarshal array into field k of type string", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty field makes the message fall back to the key; "dist.k" changes only the message,
    // while the lookup still uses "k".
    auto got = StringMember(nlohmann::json::parse(c.doc), "k", c.field);
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().what(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().what();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(UnmarshalError, NamesTheJsonTypeAndTheTarget) {
  EXPECT_EQ(UnmarshalError(nlohmann::json::array(), "an object").what(),
            "cannot unmarshal array into an object");
  // Wrap puts its prefix and a colon ahead of the existing message.
  EXPECT_EQ(UnmarshalError(nlohmann::json(3), "the org list").Wrap("json").what(),
            "json: cannot unmarshal number into the org list");
}

}  // namespace
}  // namespace kestal::support
