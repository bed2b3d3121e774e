// The pre-run hook's branding from the active profile.
#include <gtest/gtest.h>

#include "cli/hooks.h"
#include "testing/test_context.h"

namespace kestal::cli {
namespace {

TEST(ApplyActiveProfile, BrandsFromTheActiveProfileAndIsSilentOnErrors) {
  struct Case {
    std::string name;
    std::string contexts;  // "" = no file
    std::string selected;  // KESTAL_PROFILE
    std::string want;
  };
  // Two profiles in one store: "acme" is the saved active one and has a product name, "plain" has
  // none. The cases differ in which one gets selected.
  const std::string file = R"({"schema_version":3,"active":"acme","profiles":{)"
                           R"("acme":{"enterprise":true,"product_name":"Acme Agents","orgs":null},)"
                           R"("plain":{"enterprise":true,"orgs":null}}})";
  // An empty KESTAL_PROFILE must fall through to the saved profile, while an unknown name must
  // not: "nope" expects the default branding rather than "Acme Agents". "{" stands for a file that
  // exists but does not parse.
  const Case cases[] = {
      {"saved active profile", file, "", "Acme Agents"},
      {"profile without a product name", file, "plain", "Kestal Network"},
      {"unknown profile", file, "nope", "Kestal Network"},
      {"unreadable store", "{", "", "Kestal Network"},
      {"no store at all", "", "", "Kestal Network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context per case, so a product name set by one case cannot leak into the next.
    testing::TestContext tc;
    if (!c.contexts.empty()) {
      tc.home().Write(".config/kestal/contexts.json", c.contexts);
    }
    tc.env().Set("KESTAL_PROFILE", c.selected);
    ApplyActiveProfile(tc.ctx());
    EXPECT_EQ(tc.ctx().settings.product_name, c.want);
    EXPECT_EQ(tc.out(), "");
    EXPECT_EQ(tc.err(), "");
  }
}

}  // namespace
}  // namespace kestal::cli
