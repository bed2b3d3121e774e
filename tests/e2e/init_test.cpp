// `kestal init` without questions: the projects it writes, its flag errors, and whether
// the generated code is valid as a developer would check it.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.h"

namespace kestal::e2e {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened gives an empty string, not an error, so a caller that
// needs the file to exist has to check for that itself.
std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Reads from the source tree, so an edited template changes the expectation along with the
// program, while a golden file has to be updated by hand.
std::string Source(const std::string& rel) { return ReadAll(fs::path(KESTAL_SOURCE_DIR) / rel); }

// The search resumes after the inserted text, so a replacement that contains the pattern ends: "a"
// to "aa" on "a" replaces at 0, searches on from 2 and stops. `from` must not be empty, since an
// empty pattern matches at every position.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// 07777 drops the file type bits and keeps the permissions with setuid, setgid and sticky. A
// failed stat gives 0, which equals neither mode the tests expect, so a missing file shows up as a
// mismatch.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

const char* const kProviderSteps =
    "    kestal login --write-env  # authenticate (first time only)\n"
    "    kestal register           # register the agent privately and free (recommended first "
    "step)\n"
    "    kestal run                # start the agent\n"
    "    kestal publish            # later: make the agent public or set pricing\n";

// How a file of the project is expected to look.
enum class Source_ { kCopy, kTemplate, kGolden };

// `source` decides both the directory that `from` is relative to and the way the expected bytes
// are made: kCopy and kTemplate read below resources/, kGolden below tests/data/scaffold/, and
// kTemplate alone has its placeholders filled.
struct ExpectedFile {
  std::string name;
  Source_ source;
  std::string from;  // resources/ path or tests/data/scaffold file
};

// `files` must list the whole project in byte order, where a leading dot sorts before letters,
// because the test compares the names with a sorted directory listing. A new file in a scaffold
// needs an entry here.
struct ProjectCase {
  std::string label;
  std::vector<std::string> flags;
  std::string description;
  std::string next_steps;
  std::vector<ExpectedFile> files;  // in name order
};

// Order and labels are part of the contract. The parse test expects its output in this order, the
// TypeScript test counts on the provider coming before the consumer among the Node cases, and
// several tests pick cases by searching the label for "provider" or "node".
std::vector<ProjectCase> ProjectCases() {
  const ExpectedFile env{".env", Source_::kCopy, "templates/common/env"};
  const ExpectedFile gitignore{".gitignore", Source_::kCopy, "templates/common/gitignore"};
  // The first case passes no flags, which pins the defaults to Python and provider. The others mix
  // long and short flags in both orders, so the two spellings are covered as well.
  return {
      {"python provider",
       {},
       "echo_bot agent",
       "\n  Python agent 'echo_bot' created!\n\n  Next steps:\n    cd echo_bot\n"
       "    pip install -e . && pip install kestal-network --upgrade\n" +
           std::string(kProviderSteps),
       {env,
        gitignore,
        {"agent-card.json", Source_::kGolden, "python-agent-card.json"},
        {"handler.py", Source_::kTemplate, "templates/python/provider/handler.py.tmpl"},
        {"pyproject.toml", Source_::kTemplate, "templates/python/provider/pyproject.toml.tmpl"},
        {"trigger.py", Source_::kTemplate, "templates/python/provider/trigger.py.tmpl"}}},
      {"node provider",
       {"--language", "node", "--mode", "provider"},
       "echo_bot agent",
       "\n  Node agent 'echo_bot' created!\n\n  Next steps:\n    cd echo_bot\n    npm install\n" +
           std::string(kProviderSteps),
       {env,
        gitignore,
        {"agent-card.json", Source_::kGolden, "node-agent-card.json"},
        {"handler.ts", Source_::kCopy, "templates/node/provider/handler.ts"},
        {"package.json", Source_::kGolden, "node-provider-package.json"},
        {"trigger.ts", Source_::kTemplate, "templates/node/provider/trigger.ts.tmpl"}}},
      {"python consumer",
       {"-m", "consumer", "-l", "python"},
       "echo_bot consumer",
       "\n  Python consumer 'echo_bot' created!\n\n  Next steps:\n    cd echo_bot\n"
       "    pip install -e . && pip install kestal-network --upgrade\n"
       "    # 1. Set KESTAL_API_KEY in .env  (or run 'kestal login --write-env')\n"
       "    # 2. Edit the script and set the target agent name\n"
       "    python main.py\n",
       {env,
        gitignore,
        {"main.py", Source_::kTemplate, "templates/python/consumer/main.py.tmpl"},
        {"pyproject.toml", Source_::kTemplate, "templates/python/consumer/pyproject.toml.tmpl"}}},
      {"node consumer",
       {"--mode", "consumer", "--language", "node"},
       "echo_bot consumer",
       "\n  Node consumer 'echo_bot' created!\n\n  Next steps:\n    cd echo_bot\n    npm install\n"
       "    # 1. Set KESTAL_API_KEY in .env  (or run 'kestal login --write-env')\n"
       "    # 2. Edit the script and set the target agent name\n"
       "    npm run start\n",
       {env,
        gitignore,
        {"index.ts", Source_::kTemplate, "templates/node/consumer/index.ts.tmpl"},
        {"package.json", Source_::kGolden, "node-consumer-package.json"}}},
  };
}

class InitTest : public E2ETest {
 protected:
  // Creates the project of the case in a fresh directory below the work dir.
  fs::path Create(const ProjectCase& c, bool yes, const std::string& subdir) {
    Invocation inv;
    inv.args = {"init", "echo_bot"};
    // The flags follow the name, so the command line reads `init echo_bot --language node --mode
    // provider`.
    inv.args.insert(inv.args.end(), c.flags.begin(), c.flags.end());
    if (yes) {
      inv.args.push_back("--yes");
      inv.stdin_null = true;  // a character device: only --yes makes the run non-interactive
    } else {
      inv.stdin_data = "ignored\n";  // piped input is never prompted
    }
    // init refuses a name that is already taken, so every call needs its own `subdir`; two runs in
    // one directory would collide on echo_bot.
    inv.cwd = work_.path() / subdir;
    fs::create_directories(inv.cwd);
    const Outcome o = Run(inv);
    // EXPECT is used since ASSERT cannot leave a function that returns a value. After a failed run
    // the path is still returned, and the caller's own checks then fail on the missing directory.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, c.next_steps);
    return inv.cwd / "echo_bot";
  }
};

TEST_F(InitTest, WritesEachProjectKindExactly) {
  int n = 0;
  for (const auto& c : ProjectCases()) {
    // Both ways of running without questions have to give the same text and the same files, which
    // makes eight runs for the four projects.
    for (const bool yes : {true, false}) {
      SCOPED_TRACE(c.label + (yes ? " --yes" : " piped"));
      const fs::path dir = Create(c, yes, "run" + std::to_string(n++));
      EXPECT_EQ(Mode(dir), 0755u);
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
      }
      // directory_iterator promises no order, so the names are sorted before the comparison.
      std::sort(names.begin(), names.end());
      std::vector<std::string> want_names;
      for (const auto& f : c.files) {
        want_names.push_back(f.name);
      }
      // A missing or extra file stops the test here, since comparing contents one by one would
      // only repeat the same failure.
      ASSERT_EQ(names, want_names);
      for (const auto& f : c.files) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(Mode(dir / f.name), 0644u);
        std::string want;
        switch (f.source) {
          case Source_::kCopy:
            want = Source("resources/" + f.from);
            break;
          case Source_::kTemplate:
            // Just these two placeholders are filled. For the Python provider, {{.Name}} becomes
            // echo_bot and {{.Description}} becomes "echo_bot agent". A template that gains a
            // third needs another Replace here, or its raw text stays in `want`.
            want = Replace(Replace(Source("resources/" + f.from), "{{.Name}}", "echo_bot"),
                           "{{.Description}}", c.description);
            break;
          case Source_::kGolden:
            want = Source("tests/data/scaffold/" + f.from);
            break;
        }
        // ReadAll returns "" for a missing file, so without this check a wrong `from` together
        // with an empty generated file would compare as equal.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(ReadAll(dir / f.name), want);
      }
    }
  }
}

// Many of these commands hold more than one mistake, and the expected text tells which check comes
// first. `init my-agent --language go` has a bad name and a bad language, and the name is
// reported. Reordering the checks in init changes these results even when every message stays the
// same.
TEST_F(InitTest, FlagErrorsInTheirOrder) {
  fs::create_directories(work_.path() / "taken");
  std::ofstream(work_.path() / "taken_file") << "x";
  // A link to a missing target does not exist for a check that follows links, yet the name is
  // taken. The case on "dangling" needs a check that looks at the link itself.
  fs::create_symlink(work_.path() / "nowhere", work_.path() / "dangling");
  // The deprecation notice comes before the error and is printed even when the command then fails,
  // so it is prepended to both cases that use --type.
  const std::string deprecated = "Flag --type has been deprecated, use --mode instead\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // --type is judged before --mode: with `--type webapp --mode bogus` the type is reported. A
  // conflict between the two outranks a misplaced --agent, and a misplaced --agent outranks an
  // unknown mode or language. The taken-directory cases carry valid flags otherwise, so they reach
  // the file system check.
  const Case cases[] = {
      {{"init", "x", "--type", "webapp", "--mode", "bogus"},
       deprecated +
           "Error: unsupported type \"webapp\" (use \"provider\" or \"consumer\"; for a web app "
           "use --mode webapp)\n"},
      {{"init", "x", "--type", "consumer", "--mode", "provider", "--agent", "a"},
       deprecated + "Error: --type and --mode conflict (\"consumer\" vs \"provider\"); use --mode "
                    "only\n"},
      {{"init", "x", "--agent", "translator", "--mode", "bogus", "--language", "go"},
       "Error: --agent is only valid with --mode webapp\n"},
      {{"init", "x", "--mode", "Provider", "--language", "go"},
       "Error: unsupported mode \"Provider\" (use \"provider\", \"consumer\", or \"webapp\")\n"},
      {{"init", "--yes", "--language", "go"},
       "Error: agent name is required in non-interactive mode\nUsage: kestal init <name> --yes\n"},
      {{"init"},
       "Error: agent name is required in non-interactive mode\nUsage: kestal init <name> --yes\n"},
      {{"init", "my-agent", "--language", "go"},
       "Error: agentName must contain only alphanumeric characters and underscores\n"},
      {{"init", "../x", "--yes"},
       "Error: agentName must contain only alphanumeric characters and underscores\n"},
      {{"init", "x", "--language", "Node", "--yes"},
       "Error: unsupported language \"Node\" (use \"node\" or \"python\")\n"},
      {{"init", "taken", "--language", "node"}, "Error: directory \"taken\" already exists\n"},
      {{"init", "taken_file", "--yes"}, "Error: directory \"taken_file\" already exists\n"},
      {{"init", "dangling", "--yes"}, "Error: directory \"dangling\" already exists\n"},
      {{"init", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome o = Run(c.args);  // stdin is a pipe: never interactive
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(work_.path())) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  // The names in the work directory are the three planted above. "nowhere" is missing from the
  // list, so init did not create a directory through the dangling link either.
  EXPECT_EQ(left, (std::vector<std::string>{"dangling", "taken", "taken_file"}));
  EXPECT_TRUE(fs::is_empty(work_.path() / "taken"));
}

TEST_F(InitTest, TypeAgreeingWithModeActsAsMode) {
  const Outcome o = Run({"init", "echo_bot", "--type", "consumer", "--mode", "consumer", "-y"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "Flag --type has been deprecated, use --mode instead\n");
  EXPECT_TRUE(fs::exists(work_.path() / "echo_bot" / "main.py"));
  EXPECT_FALSE(fs::exists(work_.path() / "echo_bot" / "agent-card.json"));
}

TEST_F(InitTest, FreshProvidersPassCheck) {
  int n = 0;
  for (const auto& c : ProjectCases()) {
    // Consumer projects hold no agent-card.json, so check would have nothing to read there.
    if (c.label.find("provider") == std::string::npos) {
      continue;
    }
    SCOPED_TRACE(c.label);
    const fs::path dir = Create(c, true, "check" + std::to_string(n++));
    Invocation inv{{"check"}};
    // check takes no path here; it looks for the card in the current directory, so it has to run
    // inside the new project.
    inv.cwd = dir;
    const Outcome o = Run(inv);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // The handler line depends on the language: handler.ts for Node, handler.py for Python.
    // Comparing the full output also catches a check that is added or dropped.
    EXPECT_EQ(o.out,
              "[OK] agent-card.json found\n"
              "[OK] Valid JSON\n"
              "[OK] Passes JSON Schema validation\n"
              "[OK] identity.agentName: echo_bot\n"
              "[OK] Handler found: ./handler." +
                  std::string(c.label.starts_with("node") ? "ts" : "py") +
                  "\n"
                  "[OK] All IDs are unique\n"
                  "\n"
                  "All checks passed.\n");
  }
}

// One interpreter run for every file: compile .py, load .toml and .json, print a summary.
constexpr const char* kCheckScript = R"(import json, py_compile, sys, tomllib
for path in sys.argv[1:]:
    name = path.rsplit('/', 1)[-1]
    if name.endswith('.py'):
        py_compile.compile(path, doraise=True)
        print(name, 'compiles')
    elif name.endswith('.toml'):
        d = tomllib.load(open(path, 'rb'))
        p = d['project']
        print(name, p['name'], '|', p['description'], '|', ','.join(p['dependencies']), '|',
              d['build-system']['build-backend'], '|', ','.join(d['tool']['setuptools']['py-modules']))
    elif name.endswith('.json'):
        print(name, sorted(json.load(open(path))))
)";

TEST_F(InitTest, GeneratedPythonAndManifestsParse) {
  std::string out;
  // tomllib entered the standard library with Python 3.11. An older or missing interpreter says
  // nothing about the generated files, so the test is skipped, not failed.
  if (Shell("python3 -c 'import tomllib'", out) != 0) {
    GTEST_SKIP() << "python3 with tomllib (3.11+) is needed to check the generated files: " << out;
  }
  std::string args;
  int n = 0;
  // Paths are collected in case order and the script prints in argument order, which is what lets
  // the output be compared as one text. Files such as .env and handler.ts are passed too; the
  // script has no branch for their suffix and prints nothing for them.
  for (const auto& c : ProjectCases()) {
    const fs::path dir = Create(c, true, "p" + std::to_string(n++));
    for (const auto& f : c.files) {
      args += " " + ShellQuote((dir / f.name).string());
    }
  }
  // A syntax error raises because of doraise=True, and broken TOML or JSON raises as well, so one
  // bad file ends the interpreter with a nonzero status and its traceback explains which.
  ASSERT_EQ(Shell("python3 -c " + ShellQuote(kCheckScript) + args, out), 0) << out;
  // For JSON just the sorted top-level keys are compared; the exact contents are covered by
  // WritesEachProjectKindExactly. The TOML line joins the dependencies with commas, as in
  // "kestal-network,python-dotenv>=1.0" for the consumer.
  EXPECT_EQ(out,
            // python provider
            "agent-card.json ['capabilities', 'identity', 'io', 'runtime', 'tags']\n"
            "handler.py compiles\n"
            "pyproject.toml echo_bot | echo_bot agent | kestal-network | setuptools.build_meta | "
            "handler\n"
            "trigger.py compiles\n"
            // node provider
            "agent-card.json ['capabilities', 'identity', 'io', 'runtime', 'tags']\n"
            "package.json ['dependencies', 'devDependencies', 'name', 'private', 'scripts', "
            "'type', 'version']\n"
            // python consumer
            "main.py compiles\n"
            "pyproject.toml echo_bot | echo_bot consumer | kestal-network,python-dotenv>=1.0 | "
            "setuptools.build_meta | main\n"
            // node consumer
            "package.json ['dependencies', 'devDependencies', 'name', 'private', 'scripts', "
            "'type', 'version']\n");
}

// The SDK surface the generated TypeScript uses, as the published package declares it.
constexpr const char* kSdkDeclarations = R"(declare module '@kestal-network/sdk' {
  export interface RequestPart { partId?: string; text?: string }
  export interface StartTaskMessage { requestParts: RequestPart[] }
  export interface TaskContext { reportStatus(message: string): Promise<void> }
  export interface HandlerResult { artifacts: { data: string; mimeType: string }[] }
  export interface ArtifactRef {
    kind: string; data?: string; fileName?: string; mimeType?: string
  }
  export interface ProgressEvent { message?: string; progress?: number }
  export interface ArtifactEvent { artifactRef: ArtifactRef }
  export interface TerminalEvent { state: string }
  export interface TaskSession {
    taskId: string;
    onProgress(cb: (event: ProgressEvent) => void): void;
    onArtifact(cb: (event: ArtifactEvent) => void | Promise<void>): void;
    onTerminal(cb: (event: TerminalEvent) => void): void;
    waitForTerminal(timeoutMs: number): Promise<TerminalEvent>;
    listArtifacts(): Promise<ArtifactRef[]>;
    downloadArtifact(ref: ArtifactRef): Promise<{ data: Uint8Array }>;
    close(): void;
  }
  export class TaskClient {
    static create(options: { billingMode: 'free' | 'paid'; apiKey?: string }): Promise<TaskClient>;
    sendMessage(options: { agentName: string; requestParts: RequestPart[] }): Promise<TaskSession>;
    destroy(): void;
  }
  export function textPart(text: string, partId: string): RequestPart;
  export function decodeInlineArtifact(ref: ArtifactRef): Uint8Array;
}
declare module 'dotenv/config' {}
)";

constexpr const char* kTsConfig = R"({
  "compilerOptions": {
    "target": "ES2022",
    "module": "ESNext",
    "moduleResolution": "Bundler",
    "strict": true,
    "noEmit": true,
    "skipLibCheck": true,
    "types": ["node"],
    "typeRoots": ["TYPEROOTS"]
  },
  "include": ["ts*/echo_bot/*.ts", "sdk.d.ts"]
})";

TEST_F(InitTest, GeneratedTypeScriptTypeChecks) {
  std::string out;
  // Without npm there is no way to get the compiler, which is a gap in the machine and not a fault
  // in the templates.
  if (Shell("command -v npm", out) != 0) {
    GTEST_SKIP() << "npm is not installed; cannot fetch typescript to type-check the templates";
  }
  // Installed once into the build tree and reused by later runs.
  const fs::path cache = fs::path(KestalBinary()).parent_path() / "test-cache" / "typescript";
  const fs::path tsc = cache / "node_modules" / ".bin" / "tsc";
  // Both packages are checked, since an install that was cut short can leave one without the
  // other. When either is missing, npm runs again over the same directory.
  if (!fs::exists(tsc) || !fs::exists(cache / "node_modules" / "@types" / "node")) {
    fs::create_directories(cache);
    // `timeout 300` limits the whole install to five minutes, while the fetch options limit a
    // single slow request to 30 seconds and one retry, so a machine without network reaches the
    // skip below instead of hanging.
    const std::string install =
        "cd " + ShellQuote(cache.string()) +
        " && timeout 300 npm install --no-audit --no-fund --no-save --fetch-retries=1 "
        "--fetch-timeout=30000 typescript@5 @types/node@20";
    // The compiler's presence is tested again because a zero exit status from npm alone does not
    // show that tsc was put where the test calls it.
    if (Shell(install, out) != 0 || !fs::exists(tsc)) {
      GTEST_SKIP() << "could not install typescript from the npm registry (offline?): " << out;
    }
  }
  // Both Node projects in one compiler run: tsc takes seconds to start.
  int n = 0;
  for (const auto& c : ProjectCases()) {
    if (c.label.find("node") != std::string::npos) {
      // `n` grows for Node cases alone, so the provider lands in ts0 and the consumer in ts1, the
      // paths searched for at the end.
      Create(c, true, "ts" + std::to_string(n++));
    }
  }
  // Guards the label search: if a label is renamed or a Node case is added, the test stops here
  // instead of checking fewer projects than it claims.
  ASSERT_EQ(n, 2);
  // The temporary stream is closed at the end of the statement, so the declarations are on disk
  // before tsc starts.
  std::ofstream(work_.path() / "sdk.d.ts") << kSdkDeclarations;
  std::ofstream(work_.path() / "tsconfig.json")
      << Replace(kTsConfig, "TYPEROOTS", (cache / "node_modules" / "@types").string());
  // The compiler exits nonzero on a type error. --listFiles adds the path of every file in the
  // program to the output, which the loop below needs.
  ASSERT_EQ(Shell("cd " + ShellQuote(work_.path().string()) + " && " + ShellQuote(tsc.string()) +
                      " --noEmit --listFiles -p tsconfig.json",
                  out),
            0)
      << out;
  // A glob that matched no project would still leave sdk.d.ts to compile, and tsc would succeed.
  // Finding the three sources in the list shows that they were really checked; a substring search
  // is enough because tsc prints longer paths around these endings.
  for (const char* f :
       {"ts0/echo_bot/handler.ts", "ts0/echo_bot/trigger.ts", "ts1/echo_bot/index.ts"}) {
    EXPECT_NE(out.find(f), std::string::npos) << f << " was not checked:\n" << out;
  }
}

}  // namespace
}  // namespace kestal::e2e
