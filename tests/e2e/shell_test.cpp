// The command shell end to end: help, version, argument rules, .env loading.
#include <gtest/gtest.h>

#include "harness.h"

namespace kestal::e2e {
namespace {

// Compared character by character, spaces included. The text starts right after the opening
// parenthesis, so there is no line break in front of it, and it ends with one after the usage
// line.
constexpr const char* kRootHelpStart = R"(Kestal CLI — build and manage AI agents.

Quick start:
  kestal init my_agent                    Scaffold a new agent (provider) project
  kestal init my_consumer --mode consumer Scaffold a new consumer project
  cd my_agent && kestal login --write-env Authenticate (first time only)
  kestal register                         Register the agent privately and free (recommended first step)
  kestal run                              Start the agent locally
  kestal publish                          Later: make the agent public or set pricing

Authentication & publishing:
  kestal login     Authenticate and store API credentials
  kestal register  Register an agent privately and free (recommended first step)
  kestal publish   Publish an agent — public/private, free/paid (requires prior login)
  kestal logout    Remove stored credentials
  kestal whoami    Show current identity

Dashboard:
  kestal dashboard  Open the agent dashboard

Usage:
  kestal [command]
)";

using ShellTest = E2ETest;

TEST_F(ShellTest, RootAloneAndHelpPrintTheRootHelp) {
  // The first, empty list is `kestal` with no arguments at all.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"help"}, {"-h"}}) {
    const Outcome o = Run(args);
    EXPECT_EQ(o.status, 0);
    // Cutting the output to the expected length lets a failure show both texts. Output that is too
    // short is compared as it is, since substr from 0 does not throw.
    EXPECT_EQ(o.out.substr(0, std::string(kRootHelpStart).size()), kRootHelpStart);
    EXPECT_NE(o.out.find("  version     Print the CLI version\n"), std::string::npos);
    EXPECT_NE(o.out.find("  -v, --version          version for kestal\n"), std::string::npos);
    // No completion command may be offered anywhere in the help.
    EXPECT_EQ(o.out.find("completion"), std::string::npos);
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(ShellTest, VersionOutputs) {
  EXPECT_EQ(Run({"version"}).out, "1.0.10\n");
  // The flag prints a phrase with the program's name, while the subcommand prints the bare number
  // that scripts can use.
  EXPECT_EQ(Run({"--version"}).out, "kestal version 1.0.10\n");
  EXPECT_EQ(Run({"-v"}).out, "kestal version 1.0.10\n");
  // The version needs no profile, so naming one that does not exist is not an error here.
  const Outcome o = Run({"version", "--profile", "no-such-profile"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "1.0.10\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(ShellTest, ParentCommandsPrintTheirHelp) {
  // A command that only groups others prints its help on stdout and succeeds when no subcommand is
  // given.
  const Outcome invite = Run({"invite"});
  EXPECT_EQ(invite.status, 0);
  EXPECT_TRUE(invite.out.starts_with(
      "Send, list, accept, and revoke access invitations for private agents.\n\nUsage:\n"
      "  kestal invite [command]\n"));
  EXPECT_NE(invite.out.find("  send        Send an invitation to access a private agent\n"),
            std::string::npos);
  const Outcome profile = Run({"profile"});
  EXPECT_EQ(profile.status, 0);
  EXPECT_TRUE(profile.out.starts_with(
      "Manage deployment profiles (Kestal Network / Enterprise instances)\n\nUsage:\n"));
}

TEST_F(ShellTest, ArgumentRules) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The counts leave out the command words: "profile rename a" has one argument. In "profile use
  // list x", "list" is an argument of use and not the list command, so two are counted. The flag
  // conflict names its group in alphabetical order, although --write-env was given first.
  const Case cases[] = {
      {{"profile", "rename", "a"}, "Error: accepts 2 arg(s), received 1\n"},
      {{"login", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n"},
      {{"invite", "send"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"check", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n"},
      {{"profile", "use", "list", "x"}, "Error: accepts 1 arg(s), received 2\n"},
      {{"login", "--write-env", "--no-write-env"},
       "Error: if any flags in the group [no-write-env write-env] are set none of the others "
       "can be; [no-write-env write-env] were all set\n"},
      {{"dev", "--port", "abc"},
       "Error: invalid argument \"abc\" for \"--port\" flag: strconv.ParseInt: parsing \"abc\": "
       "invalid syntax\n"},
      {{"login", "--nope"}, "Error: unknown flag: --nope\n"},
  };
  for (const auto& c : cases) {
    // Needs at least two words in every case, which the table provides.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Outcome o = Run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
    // A usage error prints its single line on stderr and no help text on stdout.
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(ShellTest, UnknownCommandIsOneLineWithSuggestions) {
  // "chek" is one letter short of "check", close enough for a suggestion. "zzzzzz" below resembles
  // no command, so its message ends without one.
  const Outcome o = Run({"chek"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: unknown command \"chek\" for \"kestal\" — did you mean \"check\"?\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(Run({"zzzzzz"}).err, "Error: unknown command \"zzzzzz\" for \"kestal\"\n");
}

TEST_F(ShellTest, DeprecatedTypeFlagWarns) {
  const Outcome o = Run({"init", "--type", "consumer", "-h"});
  EXPECT_EQ(o.status, 0);
  // The flag is still accepted on this command line; only the help text leaves it out.
  EXPECT_EQ(o.out.find("--type"), std::string::npos) << "deprecated flags are hidden from help";
  const Outcome used = Run({"init", "x", "--type", "consumer", "--yes"});
  // The warning has to come first; what init prints to stderr after it is left open.
  EXPECT_TRUE(used.err.starts_with("Flag --type has been deprecated, use --mode instead\n"));
}

TEST_F(ShellTest, SubcommandHelpShowsFlagsAndGlobalProfile) {
  const Outcome o = Run({"login", "--help"});
  EXPECT_EQ(o.status, 0);
  // The optional instanceUrl is the argument behind the limit of one that ArgumentRules checks for
  // login.
  EXPECT_NE(o.out.find("Usage:\n  kestal login [instanceUrl] [flags]\n"), std::string::npos);
  EXPECT_NE(o.out.find("--provider string   Provider to authenticate: kestal|cloudflare|vercel|"
                       "netlify (default \"kestal\")"),
            std::string::npos);
  // --profile is listed apart from login's own flags, directly under the global heading.
  EXPECT_NE(o.out.find("Global Flags:\n      --profile string"), std::string::npos);
  const Outcome dev = Run({"dev", "-h"});
  // The default in the help must be 4242, so a change of the port has to be made here too.
  EXPECT_NE(dev.out.find("--port int   Port for the local dev server (auto-increments up to 5 "
                         "ports if busy) (default 4242)"),
            std::string::npos);
}

}  // namespace
}  // namespace kestal::e2e
