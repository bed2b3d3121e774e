// .env loading rules and the working directory the entry point hands to commands.
#include "cli/root.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/test_context.h"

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

TEST(Main, ReadsDotEnvFromTheContextsWorkingDirectory) {
  testing::TestContext tc;
  testing::TempDir project;
  project.Write(".env", "KESTAL_PROFILE=from-project\n");
  tc.ctx().dirs.cwd = project.path();
  EXPECT_EQ(Main({"--version"}, tc.ctx()), 0);
  EXPECT_EQ(tc.env().Lookup("KESTAL_PROFILE"), "from-project");
  EXPECT_EQ(tc.ctx().dirs.cwd, project.path());  // kept when dirs are derived again
}

TEST(Main, UnknownWorkingDirectoryEndsTheCommandWithItsOwnLine) {
  testing::TestContext tc;
  tc.ctx().dirs.cwd.clear();
  tc.ctx().dirs.cwd_error = "no such file or directory";
  EXPECT_EQ(Main({"check"}, tc.ctx()), 1);
  EXPECT_EQ(tc.err(), "could not get working directory: no such file or directory\n");
  EXPECT_EQ(tc.out(), "");
  // Commands that do not need it still run.
  EXPECT_EQ(Main({"--version"}, tc.ctx()), 0);
}

}  // namespace
}  // namespace kestal::cli
