// `kestal run` on freshly generated projects, with fake runners that
// print what they were given: arguments, working directory and the KESTAL_* variables.
#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"

namespace kestal::e2e {
namespace {

namespace fs = std::filesystem;

// The runner shows the key it got in rot13, so that no output holds a copy of it.
constexpr const char* kFakeRunner = R"SH(#!/bin/sh
echo "runner: $(basename "$0")"
for a in "$@"; do echo "arg: $a"; done
echo "cwd: $(pwd)"
env | grep -E '^KESTAL_(CLI_VERSION|API_KEY|CDM_URL|BACKEND_URL)=' | sort |
  sed '/^KESTAL_API_KEY=/y/abcdefghijklmnopqrstuvwxyz/nopqrstuvwxyzabcdefghijklm/'
exit 7
)SH";

// The warning `kestal run` writes to stderr when it has no key. Tests that do not call StoreKey
// expect it in front of any error of their own.
constexpr const char* kNotLoggedIn = "Warning: not logged in — run 'kestal login' first\n";

// Projects lie two directories below ws, so a test can put a runner or a venv in ws and see
// whether the search walks up from the project.
class RunTest : public E2ETest {
 protected:
  // Generates a project below work/ws/pkgs and returns its directory.
  fs::path Init(const std::string& language) {
    const fs::path parent = work_.path() / "ws" / "pkgs";
    fs::create_directories(parent);
    // init gets a relative name, so the project lands in the invocation's cwd. Both languages use
    // the same path: a test that needs two projects must move the first away before it calls Init
    // again.
    Invocation inv{{"init", "echo_bot", "--yes", "--language", language}};
    inv.cwd = parent;
    const Outcome o = Run(inv);
    // An ASSERT_ macro needs a function that returns void, so a failed init is reported here and
    // the test goes on.
    EXPECT_EQ(o.status, 0) << o.err;
    return parent / "echo_bot";
  }
  void WriteFile(const fs::path& p, const std::string& content, fs::perms perms) const {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the mode changes and before anything tries to run the file.
    std::ofstream(p) << content;
    // The mode replaces the one the file was created with, so the result does not depend on the
    // umask.
    fs::permissions(p, perms);
  }
  // The hosted profile with one stored key, "sk_secret_Net".
  void StoreKey() const { SaveLogin("org_n", "Net", "sk_secret_Net"); }
  Outcome RunIn(const fs::path& dir, std::map<std::string, std::string> env = {},
                std::vector<std::string> unset = {}) const {
    // The two extra words must not reach the runner: the fake prints an "arg:" line for each
    // argument, and no expected output has one for these.
    Invocation inv{{"run", "ignored", "args"}};
    inv.cwd = dir;
    inv.env = std::move(env);
    inv.unset = std::move(unset);
    return Run(inv);
  }
};

// The generated .env has an empty KESTAL_API_KEY line: the stored key still gets through.
TEST_F(RunTest, NodeRunnerTwoLevelsUpGetsVersionAndStoredKey) {
  const fs::path project = Init("node");
  // From ws/pkgs/echo_bot the search has to pass pkgs and reach ws to find this script.
  const fs::path script = work_.path() / "ws" / "node_modules" / ".bin" / "kestal-run";
  // Plain text is enough, because the script is handed to the fake node as an argument and nothing
  // executes it.
  WriteFile(script, "not run itself", fs::perms(0755));
  WriteTool("node", kFakeRunner);
  StoreKey();
  // The caller's 0.0.1 must lose: the runner is expected to see the CLI's own 1.0.10.
  const Outcome o = RunIn(project, {{"KESTAL_CLI_VERSION", "0.0.1"}});
  EXPECT_EQ(o.status, 7);  // the runner's own exit status
  EXPECT_EQ(o.err, "");
  // The variables come out sorted. The rot13 map covers lowercase letters only, so sk_secret_Net
  // turns into fx_frperg_Nrg with its capital N kept. A KESTAL_BACKEND_URL line would show up too,
  // so its absence is part of the check.
  EXPECT_EQ(o.out,
            "[kestal] Delegating to Node SDK (kestal-run)...\n"
            "runner: node\n"
            "arg: " +
                script.string() +
                "\n"
                "cwd: " +
                project.string() +
                "\n"
                "KESTAL_API_KEY=fx_frperg_Nrg\n"  // sk_secret_Net
                "KESTAL_CDM_URL=http://127.0.0.1:9/cdm.json\n"
                "KESTAL_CLI_VERSION=1.0.10\n");
}

TEST_F(RunTest, KeyFromDotEnvWinsAndIsNotDuplicated) {
  const fs::path project = Init("node");
  // node has to be on PATH even though kestal-run is what gets started: without it the run stops
  // at "node not found", as FailuresBeforeTheHandover shows.
  WriteTool("node", kFakeRunner);
  WriteTool("kestal-run", kFakeRunner);
  StoreKey();
  // This overwrites the generated .env. If the stored key won over it, the output would show
  // fx_frperg_Nrg in place of sebz_qbgrai.
  WriteFile(project / ".env", "KESTAL_API_KEY=from_dotenv\n", fs::perms(0644));
  const Outcome o = RunIn(project);
  EXPECT_EQ(o.status, 7);
  EXPECT_EQ(o.err, "");
  // No script anywhere up the tree: kestal-run from PATH, without arguments.
  EXPECT_EQ(o.out,
            "[kestal] Delegating to Node SDK (kestal-run)...\n"
            "runner: kestal-run\n"
            "cwd: " +
                project.string() +
                "\n"
                "KESTAL_API_KEY=sebz_qbgrai\n"  // from_dotenv
                "KESTAL_CDM_URL=http://127.0.0.1:9/cdm.json\n"
                "KESTAL_CLI_VERSION=1.0.10\n");
}

TEST_F(RunTest, PythonVenvInAParentAndEnterpriseVariables) {
  const fs::path project = Init("python");
  const fs::path python = work_.path() / "ws" / ".venv" / "bin" / "python";
  WriteFile(python, kFakeRunner, fs::perms(0755));
  // The profile is written by hand to give its base URL two trailing slashes. Both must be gone
  // before /api/v1/cdm is appended. No key is stored, hence the warning on stderr.
  home_.Write(".config/kestal/contexts.json",
              R"({"schema_version":3,"active":"acme","profiles":{"acme":)"
              R"({"base_url":"https://kestal.acme.example//","enterprise":true},)"
              R"("kestal-network":{"enterprise":false}}})",
              fs::perms(0600));
  // The base environment sets KESTAL_CDM_URL, and a variable that is set wins over the profile, so
  // it has to be removed for the derived URL to appear.
  const Outcome o = RunIn(project, {}, {"KESTAL_CDM_URL"});
  EXPECT_EQ(o.status, 7);
  EXPECT_EQ(o.err, kNotLoggedIn);
  EXPECT_EQ(o.out,
            "[kestal] Delegating to Python SDK (venv)...\n"
            "runner: python\n"
            "arg: -m\narg: kestal_network\n"
            "cwd: " +
                project.string() +
                "\n"
                "KESTAL_API_KEY=\n"  // the project's .env line, with no key to fill it
                "KESTAL_BACKEND_URL=https://kestal.acme.example\n"
                "KESTAL_CDM_URL=https://kestal.acme.example/api/v1/cdm\n"
                "KESTAL_CLI_VERSION=1.0.10\n");

  // Variables already set win over the profile's.
  const Outcome kept = RunIn(project, {{"KESTAL_BACKEND_URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(kept.status, 7);
  // This run leaves KESTAL_CDM_URL in place, so both URLs come from the environment. Sorting puts
  // the two lines next to each other, which lets one search cover both.
  EXPECT_NE(kept.out.find("KESTAL_BACKEND_URL=http://127.0.0.1:1\n"
                          "KESTAL_CDM_URL=http://127.0.0.1:9/cdm.json\n"),
            std::string::npos)
      << kept.out;
}

TEST_F(RunTest, FailuresBeforeTheHandover) {
  const fs::path node_project = Init("node");
  // The move frees ws/pkgs/echo_bot for the Python project generated next.
  fs::rename(node_project, work_.path() / "node_agent");
  const fs::path python_project = Init("python");
  // As the whole PATH, this directory hides any node or kestal-run installed on the host. It stays
  // empty until the fake node is written near the end.
  const fs::path only_bin = home_.path() / "bin";
  fs::create_directories(only_bin);

  const fs::path broken = work_.path() / "broken";
  // Without the recursive option, copy takes only the files directly inside the project, which is
  // all these cases need.
  fs::copy(python_project, broken);
  fs::remove(broken / "handler.py");

  const fs::path unknown = work_.path() / "unknown";
  fs::copy(python_project, unknown);
  // With the manifest gone and the handler renamed to .rb, neither of them points to Python any
  // more.
  fs::remove(unknown / "pyproject.toml");
  fs::rename(unknown / "handler.py", unknown / "agent.rb");
  {
    std::ifstream in(unknown / "agent-card.json");
    // The card is read to its end before it is opened for writing, because that opening truncates
    // it.
    std::string card((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 12 is the length of "./handler.py". The card must name the renamed handler, or the run would
    // stop at validation and not get as far as the project type.
    card.replace(card.find("./handler.py"), 12, "./agent.rb");
    std::ofstream(unknown / "agent-card.json") << card;
  }

  struct Case {
    std::string name;
    fs::path dir;
    std::map<std::string, std::string> env;
    std::string err;
  };
  // The cases follow the order of the checks: a card exists, it validates, the project type is
  // known, the runner is found. Each directory passes the checks before the one it is meant to
  // fail.
  const Case cases[] = {
      {"no card",
       work_.path(),
       {},
       "Error: could not read " + (work_.path() / "agent-card.json").string() +
           "\nCreate an agent-card.json or run: kestal init <name>\n"},
      {"card findings",
       broken,
       {},
       "agent-card.json validation failed:\n  - Handler not found: " +
           (broken / "handler.py").string() +
           "\nError: fix validation errors or run 'kestal check' for details\n"},
      {"no project type",
       unknown,
       {},
       "Error: could not detect project type\nExpected package.json (Node) or pyproject.toml "
       "(Python) in " +
           unknown.string() + "\n"},
      {"no node",
       work_.path() / "node_agent",
       {{"PATH", only_bin.string()}},
       "Error: node not found — install Node.js to run Node agents\n"},
      {"no venv, no runner",
       python_project,
       {{"PATH", only_bin.string()}},
       "Error: no Python venv found. Run 'make setup' or activate a virtualenv with the Kestal "
       "SDK\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunIn(c.dir, c.env);
    EXPECT_EQ(o.status, 1);
    // An empty stdout also shows that the "Delegating" line is not printed before a runner has
    // been found.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, kNotLoggedIn + c.err);
  }

  // With node now on the restricted PATH, the same project gets one check further and fails on
  // kestal-run.
  WriteTool("node", kFakeRunner);
  const Outcome no_runner = RunIn(work_.path() / "node_agent", {{"PATH", only_bin.string()}});
  EXPECT_EQ(no_runner.status, 1);
  EXPECT_EQ(no_runner.err, std::string(kNotLoggedIn) +
                               "Error: kestal-run not found — install @kestal-network/sdk or run "
                               "'npm install' first\n");
}

}  // namespace
}  // namespace kestal::e2e
