// Deploy targets and plugins as a user meets them: manifests in the configuration
// directory, the start-up warning for a broken one, `kestal deploy --list`.
#include <gtest/gtest.h>

#include <functional>

#include "harness.h"
#include "testing/fake_cloudflare.h"
#include "testing/fake_server.h"

namespace kestal::e2e {
namespace {

namespace fs = std::filesystem;

// Runs `kestal deploy` end to end and compares its exit status, stdout, stderr and the files it
// leaves behind with exact expectations. The fixtures build on one another: the first writes
// plugin manifests, the next adds a web project, an agent card and a shell script acting as the
// plugin, and the last adds web files for the built-in partners, which talk to fake servers. Most
// runs go through the Deploy helper, which starts in the project directory with a default backend;
// terminal sessions build their Invocation by hand. Googletest creates a new fixture object for
// each test, so the constructors' files are written afresh.
constexpr const char* kBuiltins =
    "  cloudflare    [builtin]  Cloudflare Pages (direct upload)\n"
    "  netlify       [builtin]  Netlify (zip deploy)\n"
    "  vercel        [builtin]  Vercel (REST file upload + deployment)\n";

class DeployTest : public E2ETest {
 protected:
  // The config path is relative to the home directory, so a test can place manifests under another
  // configuration root, as ConfigHomeFromXdg does with xdg/kestal.
  void Manifest(const std::string& file, const std::string& yaml,
                const fs::path& config = ".config/kestal") const {
    home_.Write(config / "deploy-targets" / file, yaml);
  }
};

TEST_F(DeployTest, ListWithoutPluginsOrProject) {
  // The extra positional argument has no effect once --list is given: nothing is deployed and no
  // error is raised.
  const Outcome o = Run({"deploy", "--list", "ignored-target"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, std::string("Available deploy targets:\n") + kBuiltins);
  EXPECT_EQ(o.err, "");
}

TEST_F(DeployTest, PluginsJoinTheListAndABrokenOneWarnsOnEveryCommand) {
  // A manifest named like a built-in replaces it: the list below has a single cloudflare row,
  // marked [disk] and carrying this description.
  Manifest("a.yml", "name: cloudflare\ncommand: ./cf.sh\ndescription: My own Pages upload\n");
  Manifest("b.yml", "name: a-much-longer-name\ncommand: [x]\n");
  // The capital B breaks the name pattern. Loading ends at this file: a.yml and b.yml before it
  // stay in the list, while the valid d.yml after it never appears.
  Manifest("c.yml", "name: Broken\ncommand: x\n");
  Manifest("d.yml", "name: never\ncommand: x\n");
  // Not valid YAML, yet no warning mentions it, so a .txt file in this directory is not taken for
  // a manifest.
  Manifest("notes.txt", "not: yaml: at all: [\n");
  const std::string warning =
      "Warning: deploy plugin load: deploy plugin c.yml: plugin manifest name \"Broken\" must "
      "match ^[a-z0-9][a-z0-9_-]*$ (lowercase letters/digits, separated by - or _)\n";

  const Outcome list = Run({"deploy", "--list"});
  EXPECT_EQ(list.status, 0) << list.err;
  // Rows are sorted by name, whatever their source. Names are padded to 12 columns plus two
  // spaces, so cloudflare (10 letters) gets four spaces; the 18-letter name just pushes its own
  // row to the right. A missing description leaves the two separating spaces at the end of the
  // row.
  EXPECT_EQ(list.out,
            "Available deploy targets:\n"
            "  a-much-longer-name  [disk]  \n"
            "  cloudflare    [disk]  My own Pages upload\n"
            "  netlify       [builtin]  Netlify (zip deploy)\n"
            "  vercel        [builtin]  Vercel (REST file upload + deployment)\n");
  EXPECT_EQ(list.err, warning);

  // Manifests are loaded at start-up, so even a command that needs no deploy target prints the
  // warning, and still succeeds.
  const Outcome version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, warning);
}

TEST_F(DeployTest, ConfigHomeFromXdg) {
  Manifest("site.yaml", "name: site\ncommand: x\ndescription: From XDG\n", "xdg/kestal");
  Manifest("home.yaml", "name: home\ncommand: x\n");
  Invocation inv{{"deploy", "--list"}};
  // The variable replaces the default .config directory instead of adding to it: site is listed,
  // home is not.
  inv.env["XDG_CONFIG_HOME"] = (home_.path() / "xdg").string();
  const Outcome o = Run(inv);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, std::string("Available deploy targets:\n") +
                       "  cloudflare    [builtin]  Cloudflare Pages (direct upload)\n"
                       "  netlify       [builtin]  Netlify (zip deploy)\n"
                       "  site          [disk]  From XDG\n"
                       "  vercel        [builtin]  Vercel (REST file upload + deployment)\n");
}

// A web-app project "shop" beside the local card of the agent it calls, "echo", and a
// plugin "my-host" whose command is a script on PATH.
class DeployCommandTest : public DeployTest {
 protected:
  DeployCommandTest() {
    // Deploy uses this directory as the working directory, and its name is what later shows up as
    // the project name and the card label.
    project_ = work_.path() / "shop";
    work_.Write("shop/web/index.html", "<h1>shop</h1>\n");
    work_.Write("shop/kestal.config.json", kConfig);
    work_.Write("echo/agent-card.json", "{\n  \"name\": \"echo\"\n}\n");
    // References in env values are expanded, those in the command's arguments are not: the script
    // receives the text $ASSETS_DIR itself, while OUT gets the real path of web/.
    Manifest("my-host.yml", R"(name: my-host
description: Test host
command: [deploy-site, --from, $ASSETS_DIR]
env:
  OUT: $ASSETS_DIR/dist
  WHO: $PROJECT_NAME@$KESTAL_DEPLOY_TARGET
)");
    // The script notes its surroundings in a file named ran in its working directory, so the
    // existence of that file shows whether the plugin was started. Its stdout ends with a progress
    // line, the URL and an empty line, and the URL has to be picked out of these. The token is
    // written in rot13. The SH delimiter is needed because the script contains a parenthesis
    // followed by a quote, which would end a plain raw string.
    WriteTool("deploy-site", R"SH(#!/bin/sh
{ echo "pwd=$(pwd)"; echo "args=$*"; echo "OUT=$OUT"; echo "WHO=$WHO"; echo "TOKEN=$(printf %s "${MY_TOKEN-}" | tr a-z n-za-m)"; } > ran
echo "uploading $(ls web)" >&2
echo "progress 50%"
echo "https://shop.example.net"
echo
)SH");
  }
  Outcome Deploy(std::vector<std::string> args, std::string stdin_data = "",
                 std::map<std::string, std::string> env = {}) const {
    Invocation inv{{"deploy"}};
    inv.args.insert(inv.args.end(), args.begin(), args.end());
    inv.cwd = project_;
    inv.stdin_data = std::move(stdin_data);
    // The same backend as in kConfig apart from the trailing slash, a difference that does not
    // count as divergence. Without it the runs would not match the project's baked-in address.
    inv.env = {{"KESTAL_BACKEND_URL", "https://api.example.com"}};
    for (auto& [k, v] : env) {
      // Entries from the caller overwrite the default, which is how the divergence test swaps in
      // another backend.
      inv.env[k] = v;
    }
    return Run(inv);
  }
  std::string Config() const { return work_.Read("shop/kestal.config.json"); }

  // The agents array stands on one line here, and a recorded deploy spreads it over several.
  // Comparing the file with this text therefore shows whether it was rewritten at all.
  static constexpr const char* kConfig = R"({
  "templateVersion": "1.0.0",
  "agents": ["echo"],
  "backendBaseUrl": "https://api.example.com/"
}
)";
  static constexpr const char* kHeader = "Backend API (baked at init): https://api.example.com/\n";
  fs::path project_;
};

TEST_F(DeployCommandTest, PluginDeploysRecordsTheTargetAndUpdatesTheCard) {
  const Outcome o = Deploy({"my-host"}, "y\n");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string card = (work_.path() / "echo/agent-card.json").string();
  // Input comes from a pipe, so no typed newline is echoed and "Updated" follows the question on
  // the same line.
  EXPECT_EQ(o.out, std::string(kHeader) +
                       "Deploying web/ to my-host...\n"
                       "Deployed: https://shop.example.net\n"
                       "Add https://shop.example.net to identity.webApps of echo's card? [Y/n] "
                       "Updated " +
                       card + " — re-run 'kestal publish' from echo/ to push the change.\n");
  EXPECT_EQ(o.err, "uploading index.html\n");  // the plugin's own stderr, passed through
  const std::string web = (project_ / "web").string();
  // Confirms the expansion rules: the argument is still $ASSETS_DIR, OUT is the web path plus
  // /dist, and WHO is shop@my-host. TOKEN is empty because this manifest asks for no credential.
  EXPECT_EQ(work_.Read("shop/ran"), "pwd=" + project_.string() + "\nargs=--from $ASSETS_DIR\nOUT=" +
                                        web + "/dist\nWHO=shop@my-host\nTOKEN=\n");
  // The two recorded keys go in between agents and backendBaseUrl, and the existing keys keep
  // their order and values.
  EXPECT_EQ(Config(), R"({
  "templateVersion": "1.0.0",
  "agents": [
    "echo"
  ],
  "deployTarget": "my-host",
  "lastDeployedUrl": "https://shop.example.net",
  "backendBaseUrl": "https://api.example.com/"
}
)");
  // The card had no identity section, so both identity and webApps are created; the existing name
  // member stays first.
  EXPECT_EQ(work_.Read("echo/agent-card.json"),
            "{\n  \"name\": \"echo\",\n  \"identity\": {\n    \"webApps\": [\n      {\n"
            "        \"url\": \"https://shop.example.net\",\n        \"label\": \"shop\"\n      }\n"
            "    ]\n  }\n}\n");

  // The next deploy without a terminal takes the recorded target; the card has the URL
  // already, so nothing is asked.
  const Outcome again = Deploy({});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, std::string(kHeader) +
                           "Deploying web/ to my-host...\n"
                           "Deployed: https://shop.example.net\n");
}

TEST_F(DeployCommandTest, FailuresBeforeTheUploadChangeNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_data;
    const char* error;
    const char* out;
  };
  // Both cases still print the backend header, so the project file is read and accepted before the
  // target is looked up.
  const Case cases[] = {
      {"no target",
       {},
       "",
       "Error: no deploy target specified; pass <target> as a positional arg or set "
       "deployTarget in kestal.config.json (try 'kestal deploy --list' to see options)\n",
       kHeader},
      {"unknown target",
       {"nowhere"},
       "",
       "Error: unsupported deploy target \"nowhere\"; try 'kestal deploy --list' for the "
       "registered set\n",
       kHeader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Deploy(c.args, c.stdin_data);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.error);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(Config(), kConfig);
    // No ran file means that no plugin was started.
    EXPECT_FALSE(fs::exists(project_ / "ran"));
  }
  EXPECT_FALSE(fs::exists(home_.path() / ".config/kestal/credentials.json"));

  // The target is valid this time, so the missing web/ directory is what stops the run.
  fs::remove_all(project_ / "web");
  const Outcome no_web = Deploy({"my-host"});
  EXPECT_EQ(no_web.status, 1);
  EXPECT_EQ(no_web.err,
            "Error: web/ directory not found — run 'kestal init <name> --mode webapp "
            "--agent <agent>' first\n");

  // web/ is still missing at this point, yet the error is about the project file, which is
  // therefore checked first. Its three problems are reported together, separated by semicolons,
  // and the backend header is not printed.
  work_.Write("shop/kestal.config.json", R"({"agents": []})");
  const Outcome bad = Deploy({"my-host"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "Error: kestal.config.json: templateVersion is required; agents must contain "
            "at least one entry; backendBaseUrl is required\n");
  EXPECT_EQ(bad.out, "");
}

TEST_F(DeployCommandTest, PluginFailureLeavesTheProjectFile) {
  // The script prints a usable URL and then fails. The exit status decides: the URL is neither
  // shown nor recorded.
  WriteTool("deploy-site", "#!/bin/sh\necho https://shop.example.net\nexit 3\n");
  const Outcome o = Deploy({"my-host"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: deploy to my-host: plugin my-host: command failed: exit status 3\n");
  EXPECT_EQ(o.out, std::string(kHeader) + "Deploying web/ to my-host...\n");
  EXPECT_EQ(Config(), kConfig);
}

TEST_F(DeployCommandTest, ApiTokenFromTheVariableOrThePrompt) {
  // The same file name as in the constructor, so this manifest replaces that one. The command is a
  // plain string here instead of a list.
  Manifest("my-host.yml", R"(name: my-host
command: deploy-site
credentialFlow: api-token
credentialEnvVar: MY_TOKEN
)");
  // With the variable set there is no prompt, and --no-card-update removes the card question, so
  // the run needs no input.
  const Outcome from_env = Deploy({"my-host", "--no-card-update"}, "", {{"MY_TOKEN", "env-tok"}});
  ASSERT_EQ(from_env.status, 0) << from_env.err;
  EXPECT_EQ(from_env.out, std::string(kHeader) +
                              "Deploying web/ to my-host...\n"
                              "Deployed: https://shop.example.net\n");
  EXPECT_TRUE(work_.Read("shop/ran").ends_with("TOKEN=rai-gbx\n"));  // rot13

  // Without the variable the token is read from stdin. The prompt ends without a newline, so
  // "Deploying" continues its line in the expected output.
  const Outcome typed = Deploy({"my-host", "--no-card-update"}, "typed-tok\n");
  ASSERT_EQ(typed.status, 0) << typed.err;
  EXPECT_EQ(typed.out, std::string(kHeader) +
                           "Paste your my-host API token: "
                           "Deploying web/ to my-host...\n"
                           "Deployed: https://shop.example.net\n");
  // The letters shift by 13 and the hyphen stays: typed-tok becomes glcrq-gbx.
  EXPECT_TRUE(work_.Read("shop/ran").ends_with("TOKEN=glcrq-gbx\n"));
  EXPECT_EQ(home_.Read(".config/kestal/credentials.json"), "");  // never stored

  // An empty line is an error, not an empty token, and the deploy ends before the plugin is
  // started.
  const Outcome empty = Deploy({"my-host"}, "\n");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "Error: credentials for my-host: read token: unexpected newline\n");
}

// At a terminal a pasted token never shows, and Ctrl-C at any question ends the deploy at
// once with the cancellation error, before anything is uploaded, stored or edited.
TEST_F(DeployCommandTest, AtATerminalTokensStayHiddenAndCtrlCEndsEveryQuestion) {
  Manifest("my-host.yml", R"(name: my-host
command: deploy-site
credentialFlow: api-token
credentialEnvVar: MY_TOKEN
)");
  testing::FakeServer netlify;
  // The token check is answered with 401, so a typed Netlify token gets as far as the provider and
  // is then rejected.
  netlify.Route("GET", "/api/v1/user", testing::FakeResponse{401, "{}"});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<PtyStep> keys;
    int status;
    std::string err;
    std::string shown;  // part of what the terminal showed
  };
  const std::string plugin_prompt = "Paste your my-host API token: ";
  const std::string card_prompt = "to identity.webApps of echo's card? [Y/n] ";
  // Enter is sent as \r and Ctrl-C as the byte \x03, while the terminal turns each printed newline
  // into \r\n. In the first case the prompt is followed directly by a line break: nothing of the
  // token was echoed.
  const Case cases[] = {
      {"plugin token typed",
       {"my-host", "--no-card-update"},
       {{plugin_prompt, "typed-secret-1\r"}},
       0,
       "uploading index.html\n",  // the plugin's own
       plugin_prompt + "\r\nDeploying web/ to my-host...\r\n"},
      {"Ctrl-C at the plugin token",
       {"my-host"},
       {{plugin_prompt, "\x03"}},
       1,
       "Error: credentials for my-host: read token: context canceled\n",
       plugin_prompt},
      {"partner token typed, then rejected",
       {"netlify"},
       {{"Paste the token: ", "typed-secret-2\r"}},
       1,
       "Error: credentials for netlify: netlify: token rejected by provider (HTTP 401) — check "
       "scopes and try again\n",
       "Paste the token: \r\n"},
      {"Ctrl-C at the partner token",
       {"netlify"},
       {{"Paste the token: ", "\x03"}},
       1,
       "Error: credentials for netlify: netlify: read token: context canceled\n",
       "Paste the token: "},
      {"Ctrl-C at the card question",
       {"my-host"},
       {{plugin_prompt, "typed-secret-3\r"}, {card_prompt, "\x03"}},
       1,
       "uploading index.html\nError: context canceled\n",
       card_prompt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the record of the previous case, so the check after the loop reads what the last
    // case's plugin run wrote.
    fs::remove(project_ / "ran");
    Invocation inv{{"deploy"}};
    inv.args.insert(inv.args.end(), c.args.begin(), c.args.end());
    inv.cwd = project_;
    inv.env = {{"KESTAL_BACKEND_URL", "https://api.example.com"},
               {"KESTAL_NETLIFY_API_URL", netlify.url()}};
    inv.pty = true;
    inv.keys = c.keys;
    inv.timeout = std::chrono::seconds(20);  // a prompt that ignores Ctrl-C waits for this
    const Outcome o = Run(inv);
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    EXPECT_EQ(o.err, c.err) << o.out;
    EXPECT_NE(o.out.find(c.shown), std::string::npos) << o.out;
    // The three typed tokens share this prefix, so one search covers them whichever case is
    // running.
    EXPECT_EQ(o.out.find("typed-secret"), std::string::npos) << o.out;
    EXPECT_FALSE(fs::exists(home_.path() / ".config/kestal/credentials.json"));
    // Holds for the card question too: by then the plugin has already run, but Ctrl-C leaves the
    // card as it was.
    EXPECT_EQ(work_.Read("echo/agent-card.json"), "{\n  \"name\": \"echo\"\n}\n");
  }
  EXPECT_EQ(work_.Read("shop/ran").substr(work_.Read("shop/ran").rfind("TOKEN=")),
            "TOKEN=glcrq-frperg-3\n");  // the typed token reached the plugin (rot13)
}

TEST_F(DeployCommandTest, BackendDivergenceWarnsAndGoesOnWithoutATerminal) {
  // The project was built for api.example.com and the active backend is other.example.com. With
  // empty input and no terminal there is no question, just the warning ahead of the plugin's own
  // stderr.
  const Outcome o = Deploy({"my-host", "--no-card-update"}, "",
                           {{"KESTAL_BACKEND_URL", "https://other.example.com"}});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err,
            "\nWarning: this bundle was built to call https://api.example.com/, but your active "
            "backend is https://other.example.com.\n  The deployed page will keep talking to "
            "https://api.example.com/. To retarget, re-run\n  'kestal init --mode webapp --agent "
            "... --backend-url https://other.example.com' (or switch profiles) and redeploy.\n\n"
            "uploading index.html\n");
  EXPECT_TRUE(o.out.ends_with("Deployed: https://shop.example.net\n"));
}

TEST_F(DeployCommandTest, CardPathFlagsAreCheckedAfterTheDeploy) {
  // The value lacks the equals sign. The plugin's output comes before the error, so the flag is
  // parsed after the upload.
  const Outcome bad = Deploy({"my-host", "--card-path", "echo"}, "y\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "uploading index.html\nError: --card-path \"echo\" is malformed; expected "
            "<agent>=<path>\n");
  // The target is recorded before the card step, so the failure there does not undo it.
  EXPECT_NE(Config().find("\"deployTarget\": \"my-host\""), std::string::npos);

  work_.Write("cards/echo.json", "{\"name\":\"echo\"}");
  // The flag takes several pairs separated by commas. other is not an agent of this project, so
  // its nonexistent path causes no error. The path for echo is resolved from the project
  // directory, ../cards/echo.json becoming cards/echo.json beside shop. The empty answer accepts
  // the default, yes.
  const Outcome good =
      Deploy({"my-host", "--card-path", "other=/nowhere.json,echo=../cards/echo.json"}, "\n");
  ASSERT_EQ(good.status, 0) << good.err;
  EXPECT_TRUE(good.out.ends_with("Updated " + (work_.path() / "cards/echo.json").string() +
                                 " — re-run 'kestal publish' from echo/ to push the change.\n"))
      << good.out;
  // The path from the flag takes the place of the local card, which stays untouched.
  EXPECT_EQ(work_.Read("echo/agent-card.json"), "{\n  \"name\": \"echo\"\n}\n");
  EXPECT_NE(work_.Read("cards/echo.json").find("https://shop.example.net"), std::string::npos);

  // End of input: a note and the snippet instead of a prompt answer.
  work_.Write("cards/echo.json", "{\"name\":\"echo\"}");
  // The card was just reset, because one that already lists the URL would raise no question. Ended
  // input differs from an empty line: the line means yes, the end skips the update and the deploy
  // still succeeds.
  const Outcome eof = Deploy({"my-host", "--card-path", "echo=../cards/echo.json"});
  ASSERT_EQ(eof.status, 0) << eof.err;
  EXPECT_TRUE(eof.err.ends_with(
      "Note: skipping card update for echo (no interactive stdin). Pass --no-card-update to "
      "silence this prompt; copy-pasteable snippet:\nThe agent 'echo' card was not found "
      "locally. Ask the owner to add this entry to identity.webApps:\n\n  {\n    \"url\": "
      "\"https://shop.example.net\",\n    \"label\": \"shop\"\n  }\n\n"))
      << eof.err;
  EXPECT_EQ(work_.Read("cards/echo.json"), "{\"name\":\"echo\"}");
}

// The card as its owner wrote it: members out of name order, four-space indentation, a
// number written with a fraction. The update adds the entry and changes no other byte.
TEST_F(DeployCommandTest, CardUpdateAddsExactlyTheEntry) {
  // Parsing this text and writing it out again could reorder members, turn 1.0 into 1 or reformat
  // the one-line entry, so the comparison below would notice a full rewrite.
  const std::string before =
      "{\n"
      "    \"identity\": {\n"
      "        \"agentName\": \"echo\",\n"
      "        \"webApps\": [\n"
      "            {\"url\": \"https://old.example\", \"label\": \"old\"}\n"
      "        ],\n"
      "        \"displayName\": \"Echo & Co\"\n"
      "    },\n"
      "    \"capabilities\": {\"taskKinds\": [\"request\"]},\n"
      "    \"io\": {\"outputs\": [], \"inputs\": []},\n"
      "    \"version\": 1.0\n"
      "}\n";
  work_.Write("echo/agent-card.json", before);
  const Outcome o = Deploy({"my-host"}, "y\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.ends_with(" — re-run 'kestal publish' from echo/ to push the change.\n"))
      << o.out;
  const std::string after = work_.Read("echo/agent-card.json");
  // The new entry follows the card's four-space indentation, although its neighbour is written on
  // one line. The comma belongs to the insertion, since the old entry was the last one.
  const std::string added =
      ",\n"
      "            {\n"
      "                \"url\": \"https://shop.example.net\",\n"
      "                \"label\": \"shop\"\n"
      "            }";
  // The searched text is 6 characters long, so the position lands right behind the old entry's
  // closing brace. The old URL does not match earlier, as its "old" is not followed by a quote.
  const size_t at = before.find("\"old\"}") + 6;
  EXPECT_EQ(after, before.substr(0, at) + added + before.substr(at));
}

TEST_F(DeployCommandTest, PickerInATerminalPreselectsTheLastTarget) {
  Manifest("zz-last.yml",
           "name: zz-last\ndescription: Last one\ncommand: [sh, -c, 'echo https://zz.example']\n");
  // zz-last sorts behind the other targets, so a picker that started on the first row would choose
  // a different one.
  work_.Write("shop/kestal.config.json", R"({
  "templateVersion": "1.0.0",
  "agents": ["echo"],
  "deployTarget": "zz-last",
  "backendBaseUrl": "https://api.example.com/"
}
)");
  Invocation inv{{"deploy", "--no-card-update"}};
  inv.cwd = project_;
  inv.env = {{"KESTAL_BACKEND_URL", "https://api.example.com"}};
  inv.pty = true;
  // Enter alone, with no arrow keys, so the preselected row is what gets deployed. In a terminal
  // the recorded target is just the starting position; without one it is used directly.
  inv.keys = {{"Deploy target", "\r"}};
  const Outcome o = Run(inv);
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("zz-last — Last one"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Deployed: https://zz.example"), std::string::npos) << o.out;
}

// The built-in partners, each against a fake API on loopback reached through its origin
// override. The first poll of each comes after the real 5-second interval.
class PartnerDeployTest : public DeployCommandTest {
 protected:
  // Together with index.html this makes three files but two distinct contents, since copy.html
  // repeats index.html.
  PartnerDeployTest() {
    work_.Write("shop/web/app.js", "start()\n");
    work_.Write("shop/web/copy.html", "<h1>shop</h1>\n");
  }
};

TEST_F(PartnerDeployTest, EachPartnerDeploysRecordsTheURLAndOffersTheCardUpdate) {
  using testing::FakeResponse;
  using testing::FakeServer;
  struct Case {
    std::string target, origin_var;
    std::map<std::string, std::string> env;
    std::string stdin_data;  // a pasted token, if any, then the card answer
    std::function<void(FakeServer&)> routes;
    std::string url;
    std::vector<std::string> calls;
    std::string prompt;  // printed before "Deploying"
  };
  const std::string cf = "/client/v4/accounts/acc-9/pages/projects/shop";
  // Each case lists its calls in order. Routes are registered by path alone, while the recorded
  // calls include the query string.
  const Case cases[] = {
      {"cloudflare",
       "KESTAL_CLOUDFLARE_API_URL",
       {{"CLOUDFLARE_API_TOKEN", "cf-tok"}},
       "y\n",
       [](FakeServer& s) { testing::RouteFakeCloudflare(s, "acc-9", "shop", "shop-x1.pages.dev"); },
       "https://shop-x1.pages.dev",
       {"GET /client/v4/accounts?per_page=2", "GET " + cf, "GET " + cf + "/upload-token",
        "POST /client/v4/pages/assets/check-missing", "POST /client/v4/pages/assets/upload",
        "POST /client/v4/pages/assets/upsert-hashes", "POST " + cf + "/deployments",
        "GET " + cf + "/deployments/d1"},
       ""},
      {"netlify",
       "KESTAL_NETLIFY_API_URL",
       {},
       "pasted-nf\ny\n",
       [](FakeServer& s) {
         // The token is checked first. The site list then maps the name shop to the id s7, the
         // deploy gets the id d7, polling finds it ready, and the site is fetched again for its
         // ssl_url, which becomes the reported URL.
         s.Route("GET", "/api/v1/user", FakeResponse{200, "{}"});
         s.Route("GET", "/api/v1/sites", FakeResponse{200, R"([{"id":"s7","name":"shop"}])"});
         s.Route("POST", "/api/v1/sites/s7/deploys", FakeResponse{200, R"({"id":"d7"})"});
         s.Route("GET", "/api/v1/deploys/d7",
                 FakeResponse{200, R"({"state":"ready","site_id":"s7"})"});
         s.Route("GET", "/api/v1/sites/s7",
                 FakeResponse{200, R"({"ssl_url":"https://shop-7.netlify.app"})"});
       },
       "https://shop-7.netlify.app",
       {"GET /api/v1/user", "GET /api/v1/sites?per_page=100", "POST /api/v1/sites/s7/deploys",
        "GET /api/v1/deploys/d7", "GET /api/v1/sites/s7"},
       "Create a Netlify Personal Access Token at "
       "https://app.netlify.com/user/applications#personal-access-tokens.\nPaste the token: "},
      {"vercel",
       "KESTAL_VERCEL_API_URL",
       {{"VERCEL_TOKEN", "vc-tok"}},
       "y\n",
       [](FakeServer& s) {
         s.Route("GET", "/v9/projects", FakeResponse{200, "{}"});
         s.Route("GET", "/v9/projects/shop", FakeResponse{200, "{}"});
         s.Route("POST", "/v2/files", FakeResponse{200, "{}"});
         s.Route("POST", "/v13/deployments", FakeResponse{200, R"({"id":"v1"})"});
         s.Route("GET", "/v13/deployments/v1",
                 FakeResponse{200, R"({"readyState":"READY","alias":["shop-v.vercel.app"]})"});
       },
       "https://shop-v.vercel.app",
       {"GET /v9/projects?limit=1", "GET /v9/projects/shop", "POST /v2/files", "POST /v2/files",
        "POST /v2/files", "POST /v13/deployments", "GET /v13/deployments/v1"},
       ""},
  };
  const std::string card = (work_.path() / "echo/agent-card.json").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Restores the project file and the card, because the previous case recorded its target in one
    // and added its URL to the other.
    work_.Write("shop/kestal.config.json", kConfig);
    work_.Write("echo/agent-card.json", "{\n  \"name\": \"echo\"\n}\n");
    // A new server per case keeps the recorded calls of one partner out of the next comparison.
    FakeServer partner;
    c.routes(partner);
    auto env = c.env;
    env[c.origin_var] = partner.url();  // a bare origin, as documented
    // For Netlify the first input line answers the token prompt and the second the card question;
    // the other two take their token from the environment and need just the answer.
    const Outcome o = Deploy({c.target}, c.stdin_data, env);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, std::string(kHeader) + c.prompt + "Deploying web/ to " + c.target +
                         "...\nDeployed: " + c.url + "\nAdd " + c.url +
                         " to identity.webApps of echo's card? [Y/n] Updated " + card +
                         " — re-run 'kestal publish' from echo/ to push the change.\n");
    // An exact comparison, so an extra, missing or reordered request fails the test.
    EXPECT_EQ(partner.calls(), c.calls);
    EXPECT_NE(Config().find("\"deployTarget\": \"" + c.target + "\",\n  \"lastDeployedUrl\": \"" +
                            c.url + "\""),
              std::string::npos)
        << Config();
    EXPECT_NE(work_.Read("echo/agent-card.json").find("\"url\": \"" + c.url + "\""),
              std::string::npos);
  }
  // The pasted Netlify token was checked, then stored for the next deploy.
  EXPECT_NE(home_.Read(".config/kestal/credentials.json").find("\"access_token\": \"pasted-nf\""),
            std::string::npos);
}

TEST_F(PartnerDeployTest, ALinkOutOfWebIsRefusedBeforeAnyUpload) {
  work_.Write("secret.txt", "do not publish");
  // The link lies inside web/ but its target is two levels up, outside the directory being
  // deployed.
  fs::create_symlink(work_.path() / "secret.txt", project_ / "web" / "leak.txt");
  fs::create_symlink("leak.txt", project_ / "web" / "via.txt");  // a link to the escaping link
  testing::FakeServer cf;
  testing::RouteFakeCloudflare(cf, "a", "shop", "");
  const Outcome o = Deploy(
      {"cloudflare"}, "", {{"CLOUDFLARE_API_TOKEN", "t"}, {"KESTAL_CLOUDFLARE_API_URL", cf.url()}});
  EXPECT_EQ(o.status, 1);
  // The message names the link and its fully resolved target, hence the canonical path in the
  // expectation.
  EXPECT_EQ(o.err,
            "Error: deploy to cloudflare: cloudflare: collect files: refusing to upload "
            "symlink \"" +
                (project_ / "web" / "leak.txt").string() + "\": target \"" +
                fs::canonical(work_.path() / "secret.txt").string() +
                "\" escapes the deploy directory\n");
  // The account and the project are looked up before the files are collected; the refusal comes
  // before an upload token is requested.
  EXPECT_EQ(cf.calls(),
            (std::vector<std::string>{"GET /client/v4/accounts?per_page=2",
                                      "GET /client/v4/accounts/a/pages/projects/shop"}));
  EXPECT_EQ(Config(), kConfig);

  fs::remove(project_ / "web" / "leak.txt");
  // Now the link leads out through a second link, web/leak.txt to outer to secret.txt, and has to
  // be refused as well.
  fs::create_symlink(work_.path() / "secret.txt", work_.path() / "outer");
  fs::create_symlink(work_.path() / "outer", project_ / "web" / "leak.txt");
  const Outcome again = Deploy(
      {"cloudflare"}, "", {{"CLOUDFLARE_API_TOKEN", "t"}, {"KESTAL_CLOUDFLARE_API_URL", cf.url()}});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("escapes the deploy directory"), std::string::npos) << again.err;
  // The server has collected the requests of both runs, so this covers the two refusals. The asset
  // checks and uploads live under this prefix.
  for (const auto& r : cf.requests()) {
    EXPECT_FALSE(r.path.starts_with("/client/v4/pages/")) << r.path;
  }
}

}  // namespace
}  // namespace kestal::e2e
