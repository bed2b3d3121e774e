// Tests of project detection, runner lookup, the runner's environment and the hand-over.
#include "runner/runner.h"

#include <sstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kestal::runner {
namespace {

namespace fs = std::filesystem;

// Records the hand-over instead of replacing the test process.
class RecordingProcesses final : public support::Processes {
 public:
  // Run and StartDetached fail with their own texts, so a hand-over that used either would show up
  // in the compared error message.
  Expected<support::RunResult> Run(const support::RunOptions&) override {
    return Fail("unexpected Run");
  }
  Expected<void> StartDetached(const std::vector<std::string>&,
                               const std::vector<std::string>&) override {
    return Fail("unexpected StartDetached");
  }
  Error Exec(const fs::path& exec_program, const std::vector<std::string>& exec_argv,
             const std::vector<std::string>& exec_env) override {
    program = exec_program;
    argv = exec_argv;
    env = exec_env;
    // Taken at the moment of the call, because this is the directory the runner would have started
    // in.
    cwd = fs::current_path();
    // The real call returns only on failure, so the fake returns an error as well. The hand-over
    // cases expect this text back unchanged.
    return Error("exec refused");
  }
  // These stay empty until Exec is called, which is how the tests recognise that it was not
  // reached.
  fs::path program;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  fs::path cwd;
};

// Restores the working directory that sysExec changes.
class CwdGuard {
 public:
  CwdGuard() : saved_(fs::current_path()) {}
  // Also runs when a test is left early; otherwise later tests would start in a temporary
  // directory that has been removed.
  ~CwdGuard() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(DetectProjectType, ExtensionBeatsManifestsAndPackageJsonBeatsPyproject) {
  testing::TempDir both;
  both.Write("package.json", "{}");
  both.Write("pyproject.toml", "");
  testing::TempDir py;
  py.Write("pyproject.toml", "");
  testing::TempDir none;
  struct Case {
    // A pointer lets several cases share one directory, since the outcome depends on which
    // manifests it holds.
    const testing::TempDir* dir;
    std::string handler;
    std::string want;
  };
  // With both manifests and no handler, package.json wins. "./h.js" gives "node" although only
  // pyproject.toml is there, and the unknown ".rb" falls through to the manifests and ends as "".
  const Case cases[] = {
      {&both, "./handler.PY", "python"},
      {&both, "./h.Ts", "node"},
      {&py, "./h.js", "node"},
      {&both, "", "node"},
      {&py, "./handler", "python"},
      {&none, "./h.rb", ""},
      {&none, "", ""},
      {&none, "x.py", "python"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handler + " in " + c.dir->path().string());
    EXPECT_EQ(detectProjectType(c.dir->path(), c.handler), c.want);
  }
}

TEST(RunnerLookup, WalksUpToTheFirstHit) {
  testing::TempDir tmp;
  const fs::path child = tmp.path() / "repo" / "agents" / "echo";
  fs::create_directories(child);
  // The search continues above tmp up to the root, so these two checks rely on no runner lying in
  // a directory above it.
  EXPECT_EQ(findVenvPython(child), fs::path());
  EXPECT_EQ(findNodeRunnerScript(child), std::nullopt);

  // The hits lie two levels above child: echo, then agents, then repo. The files are written
  // without an execute bit because the lookup only needs them to exist.
  tmp.Write("repo/.venv/bin/python", "");
  tmp.Write("repo/node_modules/.bin/kestal-run", "");
  EXPECT_EQ(findVenvPython(child), tmp.path() / "repo" / ".venv" / "bin" / "python");
  EXPECT_EQ(findNodeRunnerScript(child),
            tmp.path() / "repo" / "node_modules" / ".bin" / "kestal-run");

  // A nearer directory wins; within one directory node_modules comes before sdks/.
  tmp.Write("repo/agents/sdks/node/dist/cli/run.js", "");
  // agents is one level nearer than repo, so its run.js wins even though it is the second
  // candidate within a directory.
  EXPECT_EQ(findNodeRunnerScript(child),
            tmp.path() / "repo" / "agents" / "sdks" / "node" / "dist" / "cli" / "run.js");
  tmp.Write("repo/agents/node_modules/.bin/kestal-run", "");
  // agents now holds both candidates, which isolates the order within one directory from the
  // distance.
  EXPECT_EQ(findNodeRunnerScript(child),
            tmp.path() / "repo" / "agents" / "node_modules" / ".bin" / "kestal-run");
}

TEST(BuildChildEnv, VersionKeyAndEnterpriseRules) {
  using identity::profiles::Profile;
  auto profile = [](bool enterprise, std::string base_url) {
    Profile p;
    p.enterprise = enterprise;
    p.base_url = std::move(base_url);
    return p;
  };
  // Two trailing slashes show that all of them are removed, not just one.
  const Profile enterprise = profile(true, "https://acme.example.com//");
  struct Case {
    std::string name;
    std::vector<std::string> environ;
    std::optional<Profile> profile;
    std::string key;
    std::vector<std::string> want;
  };
  // Whole vectors are compared, so position counts too. In the second case only the 0.0.1 entry
  // changes to 1.2.3, the later 0.0.2 stays, and "from_env" wins over "stored". In the case with a
  // preset backend URL, KESTAL_CDM_URL is still appended after the version.
  const Case cases[] = {
      {"appends version and key",
       {"PATH=/bin"},
       std::nullopt,
       "sk_live_1",
       {"PATH=/bin", "KESTAL_CLI_VERSION=1.2.3", "KESTAL_API_KEY=sk_live_1"}},
      {"replaces the first version, keeps the key from the environment",
       {"KESTAL_API_KEY=from_env", "KESTAL_CLI_VERSION=0.0.1", "A=1", "KESTAL_CLI_VERSION=0.0.2"},
       std::nullopt,
       "stored",
       {"KESTAL_API_KEY=from_env", "KESTAL_CLI_VERSION=1.2.3", "A=1", "KESTAL_CLI_VERSION=0.0.2"}},
      {"an empty key in the environment is filled in place",
       {"KESTAL_API_KEY=", "B=2"},
       std::nullopt,
       "stored",
       {"KESTAL_API_KEY=stored", "B=2", "KESTAL_CLI_VERSION=1.2.3"}},
      {"an empty key stays empty without a stored one",
       {"KESTAL_API_KEY="},
       std::nullopt,
       "",
       {"KESTAL_API_KEY=", "KESTAL_CLI_VERSION=1.2.3"}},
      {"no key known", {}, std::nullopt, "", {"KESTAL_CLI_VERSION=1.2.3"}},
      {"enterprise without double slashes",
       {"A=1"},
       enterprise,
       "k",
       {"A=1", "KESTAL_CLI_VERSION=1.2.3", "KESTAL_CDM_URL=https://acme.example.com/api/v1/cdm",
        "KESTAL_BACKEND_URL=https://acme.example.com", "KESTAL_API_KEY=k"}},
      {"enterprise entries already set win",
       {"KESTAL_BACKEND_URL=http://127.0.0.1:1"},
       enterprise,
       "",
       {"KESTAL_BACKEND_URL=http://127.0.0.1:1", "KESTAL_CLI_VERSION=1.2.3",
        "KESTAL_CDM_URL=https://acme.example.com/api/v1/cdm"}},
      {"non-enterprise profile adds nothing",
       {},
       profile(false, "https://x.example.com"),
       "",
       {"KESTAL_CLI_VERSION=1.2.3"}},
      {"enterprise profile without a base URL adds nothing",
       {},
       profile(true, ""),
       "",
       {"KESTAL_CLI_VERSION=1.2.3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildChildEnv(c.environ, "1.2.3", c.profile, c.key), c.want);
  }
}

TEST(Handover, NodeAndPythonRunners) {
  CwdGuard guard;
  testing::TempDir tmp;
  // Given the execute bit, as programs started through PATH need it.
  tmp.Write("bin/node", "", fs::perms(0755));
  tmp.Write("bin/kestal-run", "", fs::perms(0755));
  // The file is there only to create the directory, giving a PATH entry with neither node nor
  // kestal-run in it.
  tmp.Write("nobin/readme", "");
  tmp.Write("nodeonly/node", "", fs::perms(0755));
  const fs::path bin = tmp.path() / "bin";
  const fs::path project = tmp.path() / "ws" / "pkgs" / "agent";
  fs::create_directories(project);
  struct Case {
    std::string name;
    std::string language;
    std::string path_var;
    // tmp is shared by all cases and nothing is removed between them. Cases that expect no script
    // or no virtual environment must therefore stand before the ones that create them.
    std::vector<std::string> files;  // created below tmp before the run
    std::string out;
    std::string err;
    fs::path program;
    std::vector<std::string> argv;
  };
  // project is ws/pkgs/agent, so the search passes agent and pkgs before it finds this script in
  // ws.
  const std::string script = (tmp.path() / "ws/node_modules/.bin/kestal-run").string();
  // Cases that stop before the hand-over leave out program and argv, which then stay empty and
  // match an untouched recorder. The last case has an empty PATH, proving that the interpreter of
  // a virtual environment is used without a PATH search.
  const Case cases[] = {
      {"no node",
       "node",
       (tmp.path() / "nobin").string(),
       {},
       "",
       "node not found — install Node.js to run Node agents"},
      {"node but no runner",
       "node",
       (tmp.path() / "nodeonly").string(),
       {},
       "",
       "kestal-run not found — install @kestal-network/sdk or run 'npm install' first"},
      {"kestal-run from PATH for node",
       "node",
       bin.string(),
       {},
       "[kestal] Delegating to Node SDK (kestal-run)...\n",
       "exec refused",
       bin / "kestal-run",
       {"kestal-run"}},
      {"no venv, no runner",
       "python",
       (tmp.path() / "nobin").string(),
       {},
       "",
       "no Python venv found. Run 'make setup' or activate a virtualenv with the Kestal SDK"},
      {"kestal-run from PATH for python",
       "python",
       bin.string(),
       {},
       "[kestal] Delegating to Python SDK (kestal-run)...\n",
       "exec refused",
       bin / "kestal-run",
       {"kestal-run"}},
      {"script two levels up",
       "node",
       bin.string(),
       {"ws/node_modules/.bin/kestal-run"},
       "[kestal] Delegating to Node SDK (kestal-run)...\n",
       "exec refused",
       bin / "node",
       {"node", script}},
      {"venv in a parent",
       "python",
       "",
       {"ws/.venv/bin/python"},
       "[kestal] Delegating to Python SDK (venv)...\n",
       "exec refused",
       tmp.path() / "ws/.venv/bin/python",
       {"python", "-m", "kestal_network"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : c.files) {
      tmp.Write(f, "", fs::perms(0755));
    }
    // A fresh recorder and stream for each case, so nothing recorded earlier can satisfy a later
    // comparison.
    RecordingProcesses processes;
    std::ostringstream out;
    const Handover h{processes, out, c.path_var, {"KESTAL_CLI_VERSION=9", "X=1"}};
    const Error e = c.language == "node" ? execNode(h, project) : execPython(h, project);
    EXPECT_EQ(e.what(), c.err);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(processes.program, c.program);
    EXPECT_EQ(processes.argv, c.argv);
    // Without an expected program Exec is not reached, and the recorder has no environment or
    // directory to compare.
    if (!c.program.empty()) {
      EXPECT_EQ(processes.env, h.child_env);
      EXPECT_EQ(processes.cwd, project);
    }
  }
}

TEST(Handover, ChdirFailure) {
  CwdGuard guard;
  RecordingProcesses processes;
  std::ostringstream out;
  const Handover h{processes, out, "", {}};
  // /bin/true is never started, because the change of directory fails first.
  const Error e = sysExec(h, "/bin/true", {"true"}, "/nonexistent-kestal-dir");
  // The outer "chdir: " comes from Wrap, and the rest, with path and reason, from SystemError.
  EXPECT_EQ(e.what(), "chdir: chdir /nonexistent-kestal-dir: No such file or directory");
  // An empty argv shows that Exec was not called after the failure.
  EXPECT_TRUE(processes.argv.empty());
}

}  // namespace
}  // namespace kestal::runner
