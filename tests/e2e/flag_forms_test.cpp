// Every way a user writes a flag, end to end: the value each flag received is read back from
// what the command visibly does (the files it writes, the requests a fake backend receives),
// and an argument after "--flag=" always stays a positional argument.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "registry_fixture.h"
#include "support/strings.h"

namespace kestal::e2e {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::FakeServer;
using Args = std::vector<std::string>;

// Tables pair an argument list with the effect it must have, and each row is run as a separate
// command. Initialization, login and deploy rows are judged by files, publish rows by the requests
// a fake server recorded, and whoami rows by output. Rows whose effects could mix get a fresh
// directory, a fresh server or rewritten files. The joined arguments label a failure, which would
// otherwise not say which row of the table it came from.
std::string Trace(const Args& args) { return support::Join(args, " "); }

class FlagFormsTest : public RegistryTest {
 protected:
  // A fresh working directory for one case, so that no case sees another's files.
  fs::path CaseDir(const std::string& group, size_t i) const {
    // The row index keeps directories apart within a group: group "init" and row 3 give init3
    // under the test's working directory.
    const fs::path dir = work_.path() / (group + std::to_string(i));
    fs::create_directories(dir);
    return dir;
  }
};

TEST_F(FlagFormsTest, InitLanguageAndModeInEveryForm) {
  // One file of the created project x/ tells its language and mode apart.
  constexpr const char* kNode = "package.json";
  // Rows that name no language expect this file, so Python is the default and a node row cannot
  // pass just because its flag was ignored.
  constexpr const char* kPythonAgent = "handler.py";
  constexpr const char* kPythonConsumer = "main.py";
  struct Case {
    Args args;
    std::string file;
  };
  // A repeated flag takes its last value, so python followed by node gives node. In "-yl" the
  // boolean y takes no value and l takes the next word. With "--mode=" the value is empty and
  // complete: if the parser took the next word instead, x would become the mode and the project
  // would have no name.
  const Case cases[] = {
      {{"init", "x", "--language", "node"}, kNode},
      {{"init", "x", "--language=node"}, kNode},
      {{"init", "x", "-l", "node"}, kNode},
      {{"init", "x", "-lnode"}, kNode},
      {{"init", "x", "-l=node"}, kNode},
      {{"init", "-l", "python", "-l", "node", "x"}, kNode},
      {{"init", "-yl", "node", "x"}, kNode},
      {{"--profile", "p", "init", "x", "-l", "node"}, kNode},
      {{"init", "--mode=", "x"}, kPythonAgent},
      {{"init", "--profile=", "x"}, kPythonAgent},
      {{"init", "x", "--agent="}, kPythonAgent},
      {{"init", "-m=consumer", "x"}, kPythonConsumer},
      {{"init", "--language=", "-mconsumer", "x"}, kPythonConsumer},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(Trace(c.args));
    const fs::path dir = CaseDir("init", i);
    const Outcome o = Run(Invocation{.args = c.args, .cwd = dir});
    ASSERT_EQ(o.status, 0) << o.err;
    // On failure the listing shows what was created, which tells a wrong language from a wrong
    // mode.
    EXPECT_TRUE(fs::exists(dir / "x" / c.file)) << support::Join(testing::ListDir(dir / "x"), " ");
  }
}

TEST_F(FlagFormsTest, InitYesAsABoolean) {
  // Standard input is a character device: without --yes the wizard asks its questions.
  struct Case {
    Args args;
    bool asked;
  };
  // An equals sign after the short form separates the value, so "-y=0" reads as false. A bare flag
  // means true, and in the last row it wins over the earlier false because it comes later.
  const Case cases[] = {
      {{"init", "x", "--yes=false"}, true},
      {{"init", "x", "-y=0"}, true},
      {{"init", "x", "-y"}, false},
      {{"init", "x", "--yes=true"}, false},
      {{"init", "x", "--yes=false", "--yes"}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(Trace(c.args));
    const fs::path dir = CaseDir("yes", i);
    const Outcome o = Run(Invocation{.args = c.args, .cwd = dir, .stdin_null = true});
    // Success is required in the asking rows too: no answers are supplied, and the wizard must
    // still finish and create the project.
    ASSERT_EQ(o.status, 0) << o.err;
    // The prompt's text in stdout is the evidence for the flag's value; comparing with c.asked
    // checks both that it appears and that it stays away.
    EXPECT_EQ(o.out.find("Display name [x]") != std::string::npos, c.asked) << o.out;
    EXPECT_TRUE(fs::exists(dir / "x/agent-card.json"));
  }
}

TEST_F(FlagFormsTest, InitErrorsCreateNothing) {
  struct Case {
    Args args;
    std::string err;
  };
  // Errors name the long form even when the short one was typed, as the first row shows. In the
  // last row "-l" is taken as a name and fails for its hyphen, rather than being reported as a
  // flag without an argument.
  const Case cases[] = {
      {{"init", "x", "-l"}, "flag needs an argument: --language"},
      {{"init", "x", "--language"}, "flag needs an argument: --language"},
      {{"init", "x", "-l=ruby"}, "unsupported language \"ruby\" (use \"node\" or \"python\")"},
      {{"init", "x", "--yes=maybe"},
       "invalid argument \"maybe\" for \"-y, --yes\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax"},
      {{"init", "x", "--agent=a"}, "--agent is only valid with --mode webapp"},
      // After "--" a flag-like word is the project name.
      {{"init", "-y", "--", "-l"},
       "agentName must contain only alphanumeric characters and underscores"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(Trace(c.args));
    const fs::path dir = CaseDir("bad", i);
    const Outcome o = Run(Invocation{.args = c.args, .cwd = dir});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: " + c.err + "\n");
    // An untouched directory shows that the arguments are rejected before anything is written, so
    // a corrected command can be run in the same place.
    EXPECT_TRUE(fs::is_empty(dir));
  }
}

TEST_F(FlagFormsTest, PublishKeyPathAndPromotion) {
  LogIn();  // the saved key is sk_saved
  std::string other_card = kRegistryCard;
  // The 8 is the length of "my_agent". The shared card must contain that name, or find returns
  // npos and replace throws std::out_of_range.
  other_card.replace(other_card.find("my_agent"), 8, "other_agent");
  // This second card differs by agent name, so the agentName in the upload reveals whether
  // cards/a.json or the default card was read.
  work_.Write("cards/a.json", other_card);
  work_.Write("cards/handler.py", "def handler(task):\n    return task\n");
  struct Case {
    Args args;
    std::string bearer;
    std::string agent;
    std::string listing;
    std::string billing;
  };
  // Each row sets values that separate it from a misreading: sk_saved appears only when no key was
  // given by flag, and other_agent only when the path was seen as positional. Keys a and b given
  // in that order send b, and private followed by public sends public.
  const Case cases[] = {
      // An empty key is no key: the saved login is used and cards/a.json stays the path.
      {{"publish", "--api-key=", "cards/a.json", "--listing=private", "--billing-mode=free"},
       "sk_saved",
       "other_agent",
       "private",
       "free"},
      {{"publish", "--api-key", "sk_flag", "--listing", "private", "--billing-mode", "free"},
       "sk_flag",
       "my_agent",
       "private",
       "free"},
      {{"publish", "--api-key=sk_eq", "--listing=public", "--billing-mode=free"},
       "sk_eq",
       "my_agent",
       "public",
       "free"},
      {{"publish", "--api-key", "a", "--api-key=b", "--listing", "private", "--billing-mode",
        "free"},
       "b",
       "my_agent",
       "private",
       "free"},
      {{"publish", "--listing=public", "--billing-mode=paid", "--price", "1", "--accept-terms=true",
        "cards/a.json"},
       "sk_saved",
       "other_agent",
       "public",
       "paid"},
      {{"publish", "--listing", "private", "--listing=public", "--billing-mode=free", "--",
        "cards/a.json"},
       "sk_saved",
       "other_agent",
       "public",
       "free"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Trace(c.args));
    // A server per row starts with no recorded requests, so the count of one below belongs to this
    // row alone.
    FakeServer server;
    server.Route("GET", "/api/v1/registry/publish-context",
                 FakeResponse{200, R"({"orgId":"org_1","orgName":"Acme","agentCount":2})"});
    server.Route("POST", "/api/v1/registry/agents", FakeResponse{201, "{}"});
    const Outcome o = Run(Invocation{c.args, {{"KESTAL_BACKEND_URL", server.url()}}});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto sent = server.requests("/api/v1/registry/agents");
    // The size check is fatal because the lines after it index the first request; it also catches
    // an upload sent twice.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Header("Authorization"), "Bearer " + c.bearer);
    const auto body = nlohmann::json::parse(sent[0].body);
    EXPECT_EQ(body.at("agentName"), c.agent);
    EXPECT_EQ(body.at("listing"), c.listing);
    EXPECT_EQ(body.at("billingMode"), c.billing);
  }
}

TEST_F(FlagFormsTest, PublishErrorsSendNothing) {
  LogIn();
  struct Case {
    Args args;
    std::string err;
  };
  // An empty value is judged by the flag's type and use. The integer "--free-units=" fails while
  // being parsed, whereas "--price=" is accepted by the parser and refused later by the command's
  // own check. The boolean parser takes true and false but not yes.
  const Case cases[] = {
      {{"publish", "--listing=public", "--billing-mode=paid", "--price=1", "--accept-terms=false"},
       "Paid agents require --accept-terms to accept platform terms non-interactively."},
      {{"publish", "--accept-terms=yes"},
       "invalid argument \"yes\" for \"--accept-terms\" flag: strconv.ParseBool: parsing \"yes\": "
       "invalid syntax"},
      {{"publish", "--free-units="},
       "invalid argument \"\" for \"--free-units\" flag: strconv.ParseInt: parsing \"\": invalid "
       "syntax"},
      {{"publish", "--listing=public", "--billing-mode=paid", "--price=", "--accept-terms"},
       "--price requires a non-empty decimal value"},
      {{"publish", "--listing", "public", "--api-key"}, "flag needs an argument: --api-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Trace(c.args));
    FakeServer server;
    // This route would accept an upload, so a refused POST cannot explain a failing row; the exact
    // error text ties the failure to the flags.
    server.Route("POST", "/api/v1/registry/agents", FakeResponse{201, "{}"});
    const Outcome o = Run(Invocation{c.args, {{"KESTAL_BACKEND_URL", server.url()}}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: " + c.err + "\n");
    EXPECT_TRUE(server.requests("/api/v1/registry/agents").empty());
  }
}

TEST_F(FlagFormsTest, LoginKeyDirectoryAndEnvFile) {
  FakeServer backend;
  backend.Route("GET", "/api/v1/registry/publish-context",
                FakeResponse{200, R"({"orgId":"org_pc","orgName":"From Context"})"});
  const std::string slug = "127.0.0.1:" + std::to_string(backend.port());
  struct Case {
    Args args;
    std::string key;       // stored in the profile
    std::string profile;   // the profile it is stored under
    std::string env_file;  // where KESTAL_API_KEY was written, relative to the case dir
  };
  // An empty "--dir=" means the current directory, which is why that row expects .env and not
  // sub/.env. "--write-env=false" writes no file, just like "--no-write-env". The keys all differ
  // because the rows share one home directory and most share a profile: a key left by an earlier
  // row cannot satisfy a later one.
  const Case cases[] = {
      {{"login", "--api-key=sk_eq", "--no-write-env"}, "sk_eq", "kestal-network", ""},
      {{"login", "--api-key", "sk_sp", "--write-env=true", "--dir=sub"},
       "sk_sp",
       "kestal-network",
       "sub/.env"},
      {{"login", "--api-key=sk_a", "--write-env", "--dir="}, "sk_a", "kestal-network", ".env"},
      {{"login", "--api-key=sk_b", "--write-env=false"}, "sk_b", "kestal-network", ""},
      {{"login", "--api-key=sk_c", "--profile=acme", "--dir", "sub", "--write-env"},
       "sk_c",
       "acme",
       "sub/.env"},
      // The instance URL after "--dir=" stays the instance URL: it names the profile.
      {{"login", "--dir=", backend.url(), "--api-key=sk_d", "--no-write-env"}, "sk_d", slug, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(Trace(c.args));
    const fs::path dir = CaseDir("login", i);
    // The subdirectory exists in every row, including those that must not write to it, so a file
    // put there by mistake would be found.
    fs::create_directory(dir / "sub");
    // A client id from the environment spares the remote configuration's retry.
    const Outcome o = Run(
        Invocation{.args = c.args,
                   .env = {{"KESTAL_BACKEND_URL", backend.url()}, {"KESTAL_CLI_CLIENT_ID", "cli"}},
                   .cwd = dir});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("(profile: " + c.profile + ")\n"), std::string::npos) << o.out;
    // The organization id org_pc comes from the fake backend's answer, so finding the key under it
    // shows that the login used that answer and not just the flag.
    const auto store = nlohmann::json::parse(home_.Read(".config/kestal/contexts.json"));
    EXPECT_EQ(store["profiles"][c.profile]["orgs"]["org_pc"]["api_key"], c.key);
    for (const char* env_file : {".env", "sub/.env"}) {
      SCOPED_TRACE(env_file);
      // Both places are read in every row. With "--dir=sub" and key sk_sp, sub/.env must hold
      // exactly KESTAL_API_KEY=sk_sp and a newline, while .env must read as empty. The path is
      // made relative because the reader is given paths below the working directory.
      EXPECT_EQ(work_.Read(dir.lexically_relative(work_.path()) / env_file),
                c.env_file == env_file ? "KESTAL_API_KEY=" + c.key + "\n" : "");
    }
  }
}

TEST_F(FlagFormsTest, LoginExclusiveFlagsCountWhenGivenWhateverTheirValue) {
  // The false value asks for nothing that contradicts "--write-env", yet the pair is refused: the
  // rule looks at which flags were present, not at what they were set to.
  const Outcome o = Run({"login", "--api-key=sk", "--write-env", "--no-write-env=false"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "Error: if any flags in the group [no-write-env write-env] are set none of the others "
            "can be; [no-write-env write-env] were all set\n");
}

TEST_F(FlagFormsTest, WhoamiProfileBeforeOrAfterTheCommand) {
  // The active profile is kestal-network, so acme in the output can only come from the flag. The
  // file holds keys and is therefore readable by its owner alone.
  home_.Write(".config/kestal/contexts.json",
              R"({"schema_version":3,"active":"kestal-network","profiles":{)"
              R"("acme":{"default_org_id":"org_a","orgs":{"org_a":{"org_name":"Acme",)"
              R"("api_key":"sk_a","key_id":"key_a","expires_at":"0001-01-01T00:00:00Z"}}},)"
              R"("kestal-network":{"default_org_id":"org_n","orgs":{"org_n":{"org_name":"Net",)"
              R"("api_key":"sk_n","key_id":"key_n","expires_at":"0001-01-01T00:00:00Z"}}}}})",
              fs::perms(0600));
  struct Case {
    Args args;
    std::string profile;
    bool json;
  };
  const Case cases[] = {
      {{"whoami", "--profile", "acme"}, "acme", false},
      {{"whoami", "--profile=acme"}, "acme", false},
      {{"--profile", "acme", "whoami"}, "acme", false},
      {{"--profile=acme", "whoami", "--json"}, "acme", true},
      {{"whoami", "--profile", "acme", "--profile=kestal-network"}, "kestal-network", false},
      // An empty profile is no profile; "acme" is an extra argument that whoami ignores.
      {{"whoami", "--profile=", "acme"}, "kestal-network", false},
      {{"whoami", "--json=false", "--profile=acme"}, "acme", false},
      {{"whoami", "--json=true"}, "kestal-network", true},
  };
  // The rows only read the stored profiles, so one store written before the loop serves them all.
  for (const auto& c : cases) {
    SCOPED_TRACE(Trace(c.args));
    const Outcome o = Run(c.args);
    ASSERT_EQ(o.status, 0) << o.err;
    // The two output formats need different checks, and the choice also tests the flag: plain text
    // would make the JSON parser throw, and JSON would not start with the Profile line.
    if (c.json) {
      EXPECT_EQ(nlohmann::json::parse(o.out).at("profile"), c.profile);
    } else {
      EXPECT_TRUE(o.out.starts_with("  Profile:  " + c.profile + "\n")) << o.out;
    }
  }
}

TEST_F(FlagFormsTest, DeployTargetCardPathsAndBooleans) {
  // The target's command merely echoes an address, so nothing is really deployed. That address is
  // what the tests then look for in the output and in the agent cards.
  home_.Write(".config/kestal/deploy-targets/host.yml",
              "name: host\ncommand: [sh, -c, 'echo https://shop.example.net']\n");
  work_.Write("shop/web/index.html", "<h1>shop</h1>\n");
  // This names the card that must receive the deployed address: none, the one in the agent's own
  // directory, or the one given by "--card-path".
  enum class Updated { kNone, kDefaultCard, kOverride };
  struct Case {
    Args args;
    Updated updated;
  };
  // Override paths are relative to the project in shop, so ../cards/echo.json is the card under
  // cards. The entry for "other" matches no agent of the project and must neither fail nor replace
  // the entry for echo. A comma-separated list has to act like the repeated flag.
  const Case cases[] = {
      {{"deploy", "host"}, Updated::kDefaultCard},
      {{"deploy", "host", "--card-path=echo=../cards/echo.json"}, Updated::kOverride},
      {{"deploy", "--card-path", "other=/nowhere.json", "--card-path=echo=../cards/echo.json",
        "host"},
       Updated::kOverride},
      {{"deploy", "--card-path", "other=/nowhere.json,echo=../cards/echo.json", "host"},
       Updated::kOverride},
      // An empty value adds no override, and "host" stays the target.
      {{"deploy", "--card-path=", "host"}, Updated::kDefaultCard},
      {{"deploy", "host", "--no-card-update"}, Updated::kNone},
      {{"deploy", "host", "--no-card-update=false"}, Updated::kDefaultCard},
      {{"deploy", "--list=false", "host"}, Updated::kDefaultCard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Trace(c.args));
    // No recorded target: only the positional argument can name it.
    work_.Write("shop/kestal.config.json", R"({"templateVersion":"1.0.0","agents":["echo"],)"
                                           R"("backendBaseUrl":"https://api.example.com"})");
    // Both cards are reset in every row because a deployment writes the address into one of them;
    // a leftover from the row before would look like an update made by this one.
    work_.Write("echo/agent-card.json", "{\"name\":\"echo\"}");
    work_.Write("cards/echo.json", "{\"name\":\"echo\"}");
    const Outcome o = Run(Invocation{.args = c.args,
                                     .env = {{"KESTAL_BACKEND_URL", "https://api.example.com"}},
                                     .cwd = work_.path() / "shop",
                                     .stdin_data = "y\n"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("Deployed: https://shop.example.net\n"), std::string::npos) << o.out;
    const bool default_card =
        work_.Read("echo/agent-card.json").find("shop.example.net") != std::string::npos;
    const bool override_card =
        work_.Read("cards/echo.json").find("shop.example.net") != std::string::npos;
    // Both cards are compared in every row, so an override must also leave the default card alone,
    // and kNone requires that neither changed.
    EXPECT_EQ(default_card, c.updated == Updated::kDefaultCard);
    EXPECT_EQ(override_card, c.updated == Updated::kOverride);
  }

  // --list in any position lists and deploys nothing.
  for (const Args& args : {Args{"deploy", "host", "--list"}, Args{"deploy", "--list=true"}}) {
    // The first list names a target as well, and listing must still win over deploying to it. The
    // second gives the flag an explicit true and no target.
    SCOPED_TRACE(Trace(args));
    const Outcome o = Run(Invocation{.args = args, .cwd = work_.path() / "shop"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.out.starts_with("Available deploy targets:\n")) << o.out;
    EXPECT_NE(o.out.find("  host "), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("Deployed"), std::string::npos) << o.out;
  }
}

}  // namespace
}  // namespace kestal::e2e
