// Deploy target registry: built-ins, replacement rules, ordering.
#include "deploy/registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "testing/test_context.h"

namespace kestal::deploy {
namespace {

// Checks how targets are registered, replaced, looked up and listed, and that contexts do not
// share them. Entries are reduced to "name/source" strings, so one comparison covers order, origin
// and the absence of duplicates. Most tests fill a local Registry with small made-up targets; the
// last one goes through the context service instead.
std::vector<std::string> Names(const std::vector<Adapter>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) {
    out.push_back(a.name + "/" + std::string(SourceName(a.source)));
  }
  return out;
}

// Leaves upload empty, which is enough here because no test in this group calls it.
Adapter Target(std::string name, AdapterSource source, std::string description = "") {
  Adapter a;
  a.name = std::move(name);
  a.source = source;
  a.description = std::move(description);
  a.credential = CredentialFlowKind::kNone;
  return a;
}

TEST(Registry, BuiltinsAreListedByName) {
  Registry r;
  registerBuiltins(r);
  // Registration runs cloudflare, vercel, netlify; the listing puts netlify before vercel because
  // it follows the names.
  EXPECT_EQ(Names(r.List()),
            (std::vector<std::string>{"cloudflare/builtin", "netlify/builtin", "vercel/builtin"}));
  auto cf = r.Resolve("cloudflare");
  ASSERT_TRUE(cf.has_value());
  EXPECT_EQ(cf->description, "Cloudflare Pages (direct upload)");
  EXPECT_EQ(cf->credential, CredentialFlowKind::kApiToken);
  EXPECT_EQ(cf->credential_env_var, "CLOUDFLARE_API_TOKEN");
  EXPECT_EQ(r.Resolve("vercel")->credential_env_var, "VERCEL_TOKEN");
  EXPECT_EQ(r.Resolve("netlify")->description, "Netlify (zip deploy)");
  // Lookup is exact and case-sensitive.
  EXPECT_FALSE(r.Resolve("Cloudflare").has_value());
  EXPECT_FALSE(r.Resolve("cloud").has_value());
}

TEST(Registry, ReplacementRules) {
  struct Step {
    AdapterSource source;
    const char* description;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    AdapterSource want_source;
    const char* want_description;
  };
  // Covers the four combinations of earlier and later source. The later entry wins except when a
  // built-in follows a plugin, so the result does not depend on whether plugins load before or
  // after the built-ins.
  const Case cases[] = {
      {"disk after builtin",
       {{AdapterSource::kBuiltin, "b"}, {AdapterSource::kDisk, "d"}},
       AdapterSource::kDisk,
       "d"},
      {"builtin after disk is ignored",
       {{AdapterSource::kDisk, "d"}, {AdapterSource::kBuiltin, "b"}},
       AdapterSource::kDisk,
       "d"},
      {"later disk wins",
       {{AdapterSource::kDisk, "d1"}, {AdapterSource::kDisk, "d2"}},
       AdapterSource::kDisk,
       "d2"},
      {"later builtin wins",
       {{AdapterSource::kBuiltin, "b1"}, {AdapterSource::kBuiltin, "b2"}},
       AdapterSource::kBuiltin,
       "b2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry per case, as an entry left from an earlier case would count as one more
    // step.
    Registry r;
    for (const auto& s : c.steps) {
      r.Register(Target("cloudflare", s.source, s.description));
    }
    auto got = r.Resolve("cloudflare");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->source, c.want_source);
    EXPECT_EQ(got->description, c.want_description);
    // Replacing must leave a single entry, not a second one under the same name.
    EXPECT_EQ(Names(r.List()),
              (std::vector<std::string>{"cloudflare/" + std::string(SourceName(c.want_source))}));
  }
}

TEST(Registry, ListIsASortedCopy) {
  Registry r;
  r.Register(Target("zeta", AdapterSource::kDisk));
  r.Register(Target("0-a_b", AdapterSource::kDisk));
  r.Register(Target("alpha", AdapterSource::kDisk));
  auto list = r.List();
  // Registered after the listing was taken: the first list must still have three names, and only a
  // new call shows beta. Digits sort before letters in byte order, so "0-a_b" leads both lists.
  r.Register(Target("beta", AdapterSource::kDisk));
  EXPECT_EQ(Names(list), (std::vector<std::string>{"0-a_b/disk", "alpha/disk", "zeta/disk"}));
  EXPECT_EQ(Names(r.List()),
            (std::vector<std::string>{"0-a_b/disk", "alpha/disk", "beta/disk", "zeta/disk"}));
}

TEST(Registry, ManifestSpellingsOfTheEnums) {
  EXPECT_EQ(SourceName(AdapterSource::kBuiltin), "builtin");
  EXPECT_EQ(SourceName(AdapterSource::kDisk), "disk");
  // Matching is exact: other capitals, blank text and unknown flows all give nullopt, which leaves
  // it to the caller to choose a default or an error.
  const std::pair<const char*, std::optional<CredentialFlowKind>> flows[] = {
      {"none", CredentialFlowKind::kNone},
      {"api-token", CredentialFlowKind::kApiToken},
      {"browser-grant", CredentialFlowKind::kBrowserGrant},
      {"oauth", std::nullopt},
      {"API-TOKEN", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : flows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseCredentialFlow(text), want);
  }
}

TEST(Targets, EachContextOwnsARegistryWithTheBuiltins) {
  testing::TestContext first;
  testing::TestContext second;
  EXPECT_EQ(Names(Targets(first.ctx()).List()),
            (std::vector<std::string>{"cloudflare/builtin", "netlify/builtin", "vercel/builtin"}));
  // The next line calls Targets again and finds "mine", so a context keeps one registry across
  // calls. The second context does not see it, so nothing is global.
  Targets(first.ctx()).Register(Target("mine", AdapterSource::kDisk));
  EXPECT_TRUE(Targets(first.ctx()).Resolve("mine").has_value());
  EXPECT_FALSE(Targets(second.ctx()).Resolve("mine").has_value());
}

}  // namespace
}  // namespace kestal::deploy
