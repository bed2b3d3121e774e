// .env loading rules.
#include "cli/root.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kestal::cli {
namespace {

TEST(LoadEnvFile, Rules) {
  struct Case {
    std::string name;
    std::string dotenv;
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::string> want;  // KESTAL_PROFILE afterwards; nullopt = unset
  };
  const Case cases[] = {
      {"spaces trimmed", "KESTAL_PROFILE = acme \n", {}, "acme"},
      {"quotes kept", "KESTAL_PROFILE=\"acme\"\n", {}, "\"acme\""},
      {"comment ignored", "# KESTAL_PROFILE=acme\n", {}, std::nullopt},
      {"indented comment ignored", "   # KESTAL_PROFILE=acme\n", {}, std::nullopt},
      {"environment wins", "KESTAL_PROFILE=acme\n", {{"KESTAL_PROFILE", "mine"}}, "mine"},
      {"empty environment value is filled",
       "KESTAL_PROFILE=acme\n",
       {{"KESTAL_PROFILE", ""}},
       "acme"},
      {"windows endings", "X=1\r\nKESTAL_PROFILE=acme\r\n", {}, "acme"},
      {"old mac endings", "X=1\rKESTAL_PROFILE=acme\r", {}, "acme"},
      {"export prefix is part of the name", "export KESTAL_PROFILE=acme\n", {}, std::nullopt},
      {"line without equals skipped", "KESTAL_PROFILE\n", {}, std::nullopt},
      {"cut at the first equals", "KESTAL_PROFILE=a=b\n", {}, "a=b"},
      {"empty value sets nothing visible", "KESTAL_PROFILE=\n", {}, ""},
      {"later line does not override an earlier one",
       "KESTAL_PROFILE=a\nKESTAL_PROFILE=b\n",
       {},
       "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir.Write(".env", c.dotenv);
    support::MapEnv env(c.env);
    loadEnvFile(path, env);
    EXPECT_EQ(env.Lookup("KESTAL_PROFILE"), c.want);
  }
}

TEST(LoadEnvFile, EmptyNameAndMissingFileAreIgnored) {
  testing::TempDir dir;
  support::MapEnv env;
  loadEnvFile(dir.path() / "missing", env);
  EXPECT_TRUE(env.Environ().empty());
  loadEnvFile(dir.Write(".env", "=value\nA=1\n"), env);
  EXPECT_EQ(env.Environ(), std::vector<std::string>{"A=1"});
}

}  // namespace
}  // namespace kestal::cli
