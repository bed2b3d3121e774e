// Deploy target registry: built-ins, replacement rules, ordering.
#include "deploy/registry.h"

#include <gtest/gtest.h>

namespace kestal::deploy {
namespace {

std::vector<std::string> Names(const std::vector<Adapter>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) {
    out.push_back(a.name + "/" + a.source);
  }
  return out;
}

Adapter Target(std::string name, std::string_view source, std::string description = "") {
  Adapter a;
  a.name = std::move(name);
  a.source = std::string(source);
  a.description = std::move(description);
  a.credential = std::string(kCredentialNone);
  return a;
}

TEST(Registry, BuiltinsAreListedByName) {
  Registry r;
  registerBuiltins(r);
  EXPECT_EQ(Names(r.List()),
            (std::vector<std::string>{"cloudflare/builtin", "netlify/builtin", "vercel/builtin"}));
  auto cf = r.Resolve("cloudflare");
  ASSERT_TRUE(cf.has_value());
  EXPECT_EQ(cf->description, "Cloudflare Pages (direct upload)");
  EXPECT_EQ(cf->credential, "api-token");
  EXPECT_EQ(cf->credential_env_var, "CLOUDFLARE_API_TOKEN");
  EXPECT_EQ(r.Resolve("vercel")->credential_env_var, "VERCEL_TOKEN");
  EXPECT_EQ(r.Resolve("netlify")->description, "Netlify (zip deploy)");
  // Lookup is exact and case-sensitive.
  EXPECT_FALSE(r.Resolve("Cloudflare").has_value());
  EXPECT_FALSE(r.Resolve("cloud").has_value());
}

TEST(Registry, ReplacementRules) {
  struct Step {
    const char* source;
    const char* description;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* want_source;
    const char* want_description;
  };
  const Case cases[] = {
      {"disk after builtin", {{"builtin", "b"}, {"disk", "d"}}, "disk", "d"},
      {"builtin after disk is ignored", {{"disk", "d"}, {"builtin", "b"}}, "disk", "d"},
      {"later disk wins", {{"disk", "d1"}, {"disk", "d2"}}, "disk", "d2"},
      {"later builtin wins", {{"builtin", "b1"}, {"builtin", "b2"}}, "builtin", "b2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    for (const auto& s : c.steps) {
      r.Register(Target("cloudflare", s.source, s.description));
    }
    auto got = r.Resolve("cloudflare");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->source, c.want_source);
    EXPECT_EQ(got->description, c.want_description);
    EXPECT_EQ(Names(r.List()),
              (std::vector<std::string>{std::string("cloudflare/") + c.want_source}));
  }
}

TEST(Registry, ListIsASortedCopy) {
  Registry r;
  r.Register(Target("zeta", kSourceDisk));
  r.Register(Target("0-a_b", kSourceDisk));
  r.Register(Target("alpha", kSourceDisk));
  auto list = r.List();
  r.Register(Target("beta", kSourceDisk));
  EXPECT_EQ(Names(list), (std::vector<std::string>{"0-a_b/disk", "alpha/disk", "zeta/disk"}));
  EXPECT_EQ(Names(r.List()),
            (std::vector<std::string>{"0-a_b/disk", "alpha/disk", "beta/disk", "zeta/disk"}));
}

}  // namespace
}  // namespace kestal::deploy
