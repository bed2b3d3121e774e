// .env loading rules and the working directory the entry point hands to commands.
#include "cli/root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "testing/temp_dir.h"
#include "testing/test_context.h"

namespace kestal::cli {
namespace {

// These tests write small .env files into a temporary directory, load them with loadEnvFile and
// compare what the environment holds afterwards. Most use an in-memory MapEnv; one uses the real
// process environment and must therefore unset its variables at the end. The two Main tests go
// through the whole entry point with a TestContext whose working directory is set by hand, so they
// also cover where the .env file is looked for.
TEST(LoadEnvFile, Rules) {
  struct Case {
    std::string name;
    std::string dotenv;
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::string> want;  // KESTAL_PROFILE afterwards; nullopt = unset
  };
  // Precedence rests on one rule: a non-empty value is kept, an empty one may still be filled.
  // With the values "", "b", "c" in that order, the first leaves the variable empty, "b" fills it
  // and "c" comes too late. The row with a NUL builds its text from std::string parts, because a
  // plain literal would be cut at the NUL.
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
      {"a variable left empty takes the next value",
       "KESTAL_PROFILE=\nKESTAL_PROFILE=b\nKESTAL_PROFILE=c\n",
       {},
       "b"},
      {"a value that cannot be set leaves the next one",
       std::string("KESTAL_PROFILE=a") + '\0' + "b\nKESTAL_PROFILE=c\n",
       {},
       "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Directory and environment are new for each row, so no value leaks from one case into the
    // next.
    testing::TempDir dir;
    const auto path = dir.Write(".env", c.dotenv);
    support::MapEnv env(c.env);
    loadEnvFile(path, env);
    // The comparison is between optionals, so a variable set to "" and one that is unset are
    // different results.
    EXPECT_EQ(env.Lookup("KESTAL_PROFILE"), c.want);
  }
}

TEST(LoadEnvFile, EmptyNameAndMissingFileAreIgnored) {
  testing::TempDir dir;
  support::MapEnv env;
  loadEnvFile(dir.path() / "missing", env);
  EXPECT_TRUE(env.Environ().empty());
  // The line with an empty name is dropped without ending the load: A=1 on the next line still
  // arrives, and it is the only entry.
  loadEnvFile(dir.Write(".env", "=value\nA=1\n"), env);
  EXPECT_EQ(env.Environ(), std::vector<std::string>{"A=1"});
}

// The process environment takes the same values as the in-memory one, set in one pass.
TEST(LoadEnvFile, IntoTheProcessEnvironment) {
  ::setenv("KESTAL_LOADER_SET", "mine", 1);
  ::setenv("KESTAL_LOADER_EMPTY", "", 1);
  testing::TempDir dir;
  const auto path = dir.Write(".env",
                              "KESTAL_LOADER_SET=file\n"
                              "KESTAL_LOADER_EMPTY=filled\n"
                              "KESTAL_LOADER_NEW=\n"
                              "KESTAL_LOADER_NEW=first\n"
                              "KESTAL_LOADER_NEW=second\n"
                              "KESTAL_LOADER_BLANK=\n");
  support::ProcessEnv env;
  loadEnvFile(path, env);
  EXPECT_EQ(env.Lookup("KESTAL_LOADER_SET"), "mine");
  EXPECT_EQ(env.Lookup("KESTAL_LOADER_EMPTY"), "filled");
  EXPECT_EQ(env.Lookup("KESTAL_LOADER_NEW"), "first");
  // A name that has only a blank value in the file ends up set to "", not unset.
  EXPECT_EQ(env.Lookup("KESTAL_LOADER_BLANK"), "");
  EXPECT_TRUE(env.Lookup("PATH").has_value()) << "untouched variables are kept";
  // The checks above are EXPECT, which carry on after a failure, so this clean-up is reached even
  // when one of them fails.
  for (const char* name :
       {"KESTAL_LOADER_SET", "KESTAL_LOADER_EMPTY", "KESTAL_LOADER_NEW", "KESTAL_LOADER_BLANK"}) {
    ::unsetenv(name);
  }
}

TEST(LoadEnvFile, AFileTooLargeIsNamedAndAFifoIgnored) {
  testing::TempDir dir;
  // The file starts with a valid assignment and is 17 bytes over 1 MiB. An empty environment
  // afterwards shows that the file is refused whole, not loaded up to the bound.
  const auto big = dir.Write("big.env", "KESTAL_PROFILE=a\n" + std::string(1024 * 1024, '#'));
  support::MapEnv env;
  std::ostringstream warnings;
  loadEnvFile(big, env, &warnings);
  EXPECT_TRUE(env.Environ().empty());
  EXPECT_EQ(warnings.str(),
            "Warning: read " + big.string() + ": file is larger than 1 MiB; .env not loaded\n");

  const auto fifo = dir.path() / "fifo.env";
  // ASSERT, because without the fifo the checks below would pass for a merely missing file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ostringstream silent;
  loadEnvFile(fifo, env, &silent);  // O_NONBLOCK: the open does not wait for a writer
  EXPECT_TRUE(env.Environ().empty());
  EXPECT_EQ(silent.str(), "");
}

TEST(Main, ReadsDotEnvFromTheContextsWorkingDirectory) {
  testing::TestContext tc;
  testing::TempDir project;
  project.Write(".env", "KESTAL_PROFILE=from-project\n");
  // Only the context names the project directory; the test process itself stays where it was.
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
  // The whole error output is compared, so an added "Error: " prefix or a second line would fail
  // here.
  EXPECT_EQ(tc.err(), "could not get working directory: no such file or directory\n");
  EXPECT_EQ(tc.out(), "");
  // Commands that do not need it still run.
  EXPECT_EQ(Main({"--version"}, tc.ctx()), 0);
}

}  // namespace
}  // namespace kestal::cli
