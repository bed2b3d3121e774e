// kestal.config.json: reading, writing and the checks.
#include "project/kestal_config.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "support/fs.h"
#include "testing/temp_dir.h"

namespace kestal::project {
namespace {

// Exercises loading, saving and checking of the project file against real files in temporary
// directories, plus the URL rule on plain strings. The save and validation tests mostly start from
// the small valid record built here and alter it, so a result can be traced to that change.
// Table-driven tests name the current case through SCOPED_TRACE. Expected file contents and error
// messages are largely compared in full, so a change to key order, wording or finding order in the
// code has to be matched here.
KestalConfig ValidConfig() {
  KestalConfig c;
  c.template_version = "1.0.0";
  c.agents = {"translator", "summarizer"};
  c.backend_base_url = "https://api.example.com";
  return c;
}

// Gives agent_0, agent_1 and so on, which are distinct and fit the bare-name pattern, so only the
// length of the list can cause a finding.
std::vector<std::string> Names(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back("agent_" + std::to_string(i));
  }
  return out;
}

// The agents are listed with b before a to show that list order survives reading, and the backend
// URL keeps its trailing slash because Load does not normalise it.
TEST(KestalConfigLoad, ReadsKnownKeysAndIgnoresOthers) {
  testing::TempDir dir;
  const auto path = dir.Write("kestal.config.json", R"({
  "templateVersion": "1.0.0",
  "agents": ["b_agent", "a_agent"],
  "deployTarget": "cloudflare",
  "lastDeployedUrl": "https://shop.pages.dev",
  "agentCardPaths": {"a_agent": "../a/agent-card.json"},
  "backendBaseUrl": "https://api.example.com/",
  "somethingElse": {"nested": [1, 2]}
})");
  auto c = Load(path);
  ASSERT_TRUE(c) << c.error().what();
  EXPECT_EQ(c->template_version, "1.0.0");
  EXPECT_EQ(c->agents, (std::vector<std::string>{"b_agent", "a_agent"}));
  EXPECT_EQ(c->deploy_target, "cloudflare");
  EXPECT_EQ(c->last_deployed_url, "https://shop.pages.dev");
  EXPECT_EQ(c->agent_card_paths,
            (std::map<std::string, std::string>{{"a_agent", "../a/agent-card.json"}}));
  EXPECT_EQ(c->backend_base_url, "https://api.example.com/");
}

// Covers both error prefixes: one case for a file that cannot be read, the rest for syntax errors
// and for wrong types at the top level, in a field and inside a list.
TEST(KestalConfigLoad, Failures) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* error_start;
    // An empty string is found in any text, so the "not json" case checks the prefix alone and
    // does not depend on the JSON library's wording.
    const char* error_part;
  };
  const Case cases[] = {
      {"missing", nullptr, "config: read ", "No such file or directory"},
      {"not json", "{nope", "config: parse ", ""},
      {"array", "[1]", "config: parse ", "array"},
      {"number version", R"({"templateVersion": 1})", "config: parse ", "templateVersion"},
      {"agents as string", R"({"agents": "a"})", "config: parse ", "agents"},
      {"agent as number", R"({"agents": ["a", 2]})", "config: parse ", "agents"},
      {"paths as list", R"({"agentCardPaths": ["x"]})", "config: parse ", "agentCardPaths"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / (std::string(c.name) + ".json");
    // With null content nothing is written, so the path names a file that does not exist and the
    // read step fails.
    if (c.content != nullptr) {
      dir.Write(path.filename(), c.content);
    }
    auto r = Load(path);
    // A failed ASSERT leaves the whole test function, so the remaining cases are then not run.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().what().starts_with(std::string(c.error_start) + path.string() + ": "))
        << r.error().what();
    EXPECT_NE(r.error().what().find(c.error_part), std::string::npos) << r.error().what();
  }
}

// The two inputs take different routes through FromJson: the bare null returns before any field is
// read, while the object passes each null through the field handling.
TEST(KestalConfigLoad, NullValuesAndNullDocumentLeaveFieldsEmpty) {
  testing::TempDir dir;
  for (const char* text :
       {"null", R"({"templateVersion": null, "agents": null, "backendBaseUrl": null})"}) {
    SCOPED_TRACE(text);
    auto c = Load(dir.Write("k.json", text));
    ASSERT_TRUE(c) << c.error().what();
    EXPECT_EQ(c->template_version, "");
    EXPECT_TRUE(c->agents.empty());
    EXPECT_EQ(c->backend_base_url, "");
  }
}

// Agents and card paths are both given as zeta then alpha. The agents must keep that order, while
// the paths come out sorted because they live in a std::map.
TEST(KestalConfigSave, WritesFieldOrderOmitsEmptyOptionalsAndEscapes) {
  testing::TempDir dir;
  KestalConfig c;
  c.template_version = "1.0.0";
  c.agents = {"zeta", "alpha"};
  c.deploy_target = "netlify";
  c.last_deployed_url = "https://x.example/?a=1&b=<2>";
  c.agent_card_paths = {{"zeta", "z/agent-card.json"}, {"alpha", "a/agent-card.json"}};
  c.backend_base_url = "https://api.example.com";
  const auto path = dir.path() / "kestal.config.json";
  ASSERT_TRUE(Save(path, c));
  EXPECT_EQ(dir.Read("kestal.config.json"), R"({
  "templateVersion": "1.0.0",
  "agents": [
    "zeta",
    "alpha"
  ],
  "deployTarget": "netlify",
  "lastDeployedUrl": "https://x.example/?a=1\u0026b=\u003c2\u003e",
  "agentCardPaths": {
    "alpha": "a/agent-card.json",
    "zeta": "z/agent-card.json"
  },
  "backendBaseUrl": "https://api.example.com"
}
)");
  // Reading the file back must undo the escapes, which shows that they change only the written
  // form and not the value.
  auto back = Load(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->last_deployed_url, c.last_deployed_url);
  EXPECT_EQ(back->agent_card_paths, c.agent_card_paths);

  // Empty record: the three required keys stay, agents as null.
  ASSERT_TRUE(Save(path, KestalConfig{}));
  // The deploy target, last URL and card paths vanish when empty, so the second save must also
  // have removed the ones the first save wrote.
  EXPECT_EQ(dir.Read("kestal.config.json"),
            "{\n  \"templateVersion\": \"\",\n  \"agents\": null,\n  "
            "\"backendBaseUrl\": \"\"\n}\n");
}

// Load accepts a file without agents and leaves the judgement to Validate. Save then writes the
// key as null even though the record would not pass the check.
TEST(KestalConfigSave, FileWithoutAgentsIsReportedAndSavedAsNull) {
  testing::TempDir dir;
  const auto path = dir.Write(
      "kestal.config.json", R"({"templateVersion":"1.0.0","backendBaseUrl":"https://a.example"})");
  auto c = Load(path);
  ASSERT_TRUE(c);
  auto v = Validate(*c);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().what(), "agents must contain at least one entry");
  ASSERT_TRUE(Save(path, *c));
  EXPECT_NE(dir.Read("kestal.config.json").find("\"agents\": null"), std::string::npos);
}

// Two missing levels are created, so the directory step has to be recursive.
TEST(KestalConfigSave, CreatesDirectoriesWithModesAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "new" / "deeper" / "kestal.config.json";
  ASSERT_TRUE(Save(path, ValidConfig()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  // The mask can only be read by setting it, so it is set to zero and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The directory mode is subject to the process mask, for example 0755 with mask 077 becomes
  // 0700. The file mode above is expected to be exactly 0644 whatever the mask.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  // Counting the entries as well as checking their names makes an empty directory fail too, since
  // the loop body would then never run.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
    EXPECT_EQ(e.path().filename(), "kestal.config.json");
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

// Simulates a failure at the last step of the atomic write, when the new content exists but has
// not yet replaced the old file.
TEST(KestalConfigSave, FailedRenameKeepsTheOldFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "kestal.config.json";
  ASSERT_TRUE(Save(path, ValidConfig()));
  const std::string before = dir.Read("kestal.config.json");
  support::SetRenameHookForTesting(
      [](const std::filesystem::path&, const std::filesystem::path&) -> Expected<void> {
        return Fail("rename: disk on fire");
      });
  // The new record has to differ from the saved one, or an overwritten file would look the same as
  // an untouched one.
  KestalConfig changed = ValidConfig();
  changed.deploy_target = "vercel";
  auto r = Save(path, changed);
  // The hook is removed before the assertions, because a failing ASSERT returns from the test and
  // would leave it installed for later tests.
  support::SetRenameHookForTesting(nullptr);
  ASSERT_FALSE(r);
  // Save puts "config" in front of the hook's own text, which gives the two prefixes in a row.
  EXPECT_EQ(r.error().what(), "config: rename: disk on fire");
  EXPECT_EQ(dir.Read("kestal.config.json"), before);
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "kestal.config.json") << "temporary file left behind";
  }
}

// Saves through a chain of two links, project file to hop to real file, so following only one link
// would replace hop with a regular file.
TEST(KestalConfigSave, LinkedConfigStaysLinkedAndKeepsItsMode) {
  testing::TempDir dir;
  // A relative link to a link to the real file, which is group-readable only.
  const auto real = dir.Write("dotfiles/kestal.config.json", "{}\n", std::filesystem::perms(0640));
  // A relative link is resolved from the directory that holds it, so this target goes up out of
  // dotfiles and back into it.
  std::filesystem::create_symlink("../dotfiles/kestal.config.json", dir.path() / "dotfiles/hop");
  std::filesystem::create_directory(dir.path() / "project");
  const auto link = dir.path() / "project" / "kestal.config.json";
  std::filesystem::create_symlink("../dotfiles/hop", link);
  KestalConfig changed = ValidConfig();
  changed.deploy_target = "vercel";
  ASSERT_TRUE(Save(link, changed));
  // A rename onto the link's own path would replace the link with a regular file. Both links must
  // survive, which means the write went to the final target.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "dotfiles/hop"));
  EXPECT_EQ(dir.Read("dotfiles/kestal.config.json"), Marshal(changed));
  // The existing 0640 wins over the 0644 that Save asks for, because that mode is meant for newly
  // created files.
  EXPECT_EQ(testing::FileMode(real), 0640);
  // Both directories are listed, since a leftover temporary file could lie beside the link or
  // beside its target.
  EXPECT_EQ(testing::ListDir(dir.path() / "dotfiles"),
            (std::vector<std::string>{"hop", "kestal.config.json"}));
  EXPECT_EQ(testing::ListDir(dir.path() / "project"),
            std::vector<std::string>{"kestal.config.json"});
}

// A regular file stands where a directory is needed, so Save fails while creating directories and
// the message carries the mkdir prefix.
TEST(KestalConfigSave, ParentThatIsAFileFailsAsMkdir) {
  testing::TempDir dir;
  dir.Write("blocker", "x");
  auto r = Save(dir.path() / "blocker" / "kestal.config.json", ValidConfig());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().what().starts_with("config: mkdir: ")) << r.error().what();
}

// Each case pins the complete message, including the "; " separators and the order version,
// agents, deploy target, backend URL.
TEST(KestalConfigValidate, Findings) {
  struct Case {
    const char* name;
    // Changes a valid record in place, so a case states only what it breaks.
    std::function<void(KestalConfig&)> change;
    std::string error;  // "" = valid
  };
  // These two texts are shared by several cases and must match the messages in CheckAgents word
  // for word.
  const std::string slash =
      " is invalid: agent name must be the bare agent "
      "name (e.g. 'translator'), not the "
      "namespaced form (e.g. 'acme/translator')";
  const std::string pattern =
      " is invalid: must match ^[a-zA-Z0-9_]+$ (bare agent name, no slashes)";
  const Case cases[] = {
      {"valid", [](KestalConfig&) {}, ""},
      {"everything missing", [](KestalConfig& c) { c = KestalConfig{}; },
       "templateVersion is required; agents must contain at least one entry; "
       "backendBaseUrl is required"},
      {"bad version", [](KestalConfig& c) { c.template_version = "1.0"; },
       R"(templateVersion "1.0" must match \d+\.\d+\.\d+)"},
      {"version with trailing newline", [](KestalConfig& c) { c.template_version = "1.0.0\n"; },
       R"(templateVersion "1.0.0\n" must match \d+\.\d+\.\d+)"},
      {"version with letters", [](KestalConfig& c) { c.template_version = "1.x.0"; },
       R"(templateVersion "1.x.0" must match \d+\.\d+\.\d+)"},
      {"multi-digit version", [](KestalConfig& c) { c.template_version = "10.20.300"; }, ""},
      {"26 distinct", [](KestalConfig& c) { c.agents = Names(26); },
       "agents must contain at most 25 entries (got 26)"},
      {"25 distinct", [](KestalConfig& c) { c.agents = Names(25); }, ""},
      {"26 with a repeat",
       [](KestalConfig& c) {
         c.agents = Names(25);
         // Makes 26 entries of which 25 are distinct, so both the length finding and the repeat
         // finding must appear. The length check counts entries, not distinct names.
         c.agents.push_back("agent_3");
       },
       R"(agents must contain at most 25 entries (got 26); agent name "agent_3" appears more than once; agents must be unique)"},
      {"slash, hyphen and repeats",
       [](KestalConfig& c) {
         // Seven names give six findings: two for the slash, two for the hyphen, and two for the
         // second and third "a". The repeated bad names are not also reported as duplicates.
         c.agents = {"acme/x", "acme/x", "my-agent", "my-agent", "a", "a", "a"};
       },
       "agent name \"acme/x\"" + slash + "; agent name \"acme/x\"" + slash +
           "; agent name \"my-agent\"" + pattern + "; agent name \"my-agent\"" + pattern +
           R"(; agent name "a" appears more than once; agents must be unique; agent name "a" appears more than once; agents must be unique)"},
      {"empty agent name", [](KestalConfig& c) { c.agents = {""}; }, "agent name \"\"" + pattern},
      {"bad deploy target", [](KestalConfig& c) { c.deploy_target = "Foo"; },
       R"(deployTarget "Foo" must match ^[a-z0-9][a-z0-9_-]*$ (lowercase letters/digits, separated by - or _))"},
      {"good deploy target", [](KestalConfig& c) { c.deploy_target = "my-plugin_2"; }, ""},
      {"loopback http with port and slash",
       [](KestalConfig& c) { c.backend_base_url = "http://localhost:8080/"; }, ""},
      {"private address over http",
       [](KestalConfig& c) { c.backend_base_url = "http://192.168.1.10:8080"; },
       R"(backendBaseUrl "http://192.168.1.10:8080" must use https: (http: is only allowed for loopback hosts))"},
      {"ftp", [](KestalConfig& c) { c.backend_base_url = "ftp://files.example.com"; },
       R"(backendBaseUrl "ftp://files.example.com" must use https:, or http: with a loopback host; got scheme "ftp")"},
      {"bare path", [](KestalConfig& c) { c.backend_base_url = "/api"; },
       R"(backendBaseUrl "/api" must be an absolute URL with a host)"},
      {"all findings in order",
       [](KestalConfig& c) {
         // Breaks four fields at once to show that an early finding does not hide later ones.
         c.template_version = "v1";
         c.agents = {"a/b"};
         c.deploy_target = "-x";
         c.backend_base_url = "http://example.com";
       },
       R"(templateVersion "v1" must match \d+\.\d+\.\d+; agent name "a/b")" + slash +
           R"(; deployTarget "-x" must match ^[a-z0-9][a-z0-9_-]*$ (lowercase letters/digits, separated by - or _); backendBaseUrl "http://example.com" must use https: (http: is only allowed for loopback hosts))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case keeps one case's changes from leaking into the next.
    KestalConfig config = ValidConfig();
    c.change(config);
    auto r = Validate(config);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().what();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().what(), c.error);
    }
  }
}

// Calls the rule directly, so the expected texts lack the field name and quoted URL that Validate
// puts in front. The accepted cases cover upper-case schemes and hosts, surrounding spaces,
// repeated trailing slashes, ports and a bracketed IPv6 address.
TEST(ValidateBackendBaseURL, Rule) {
  struct Case {
    const char* url;
    const char* error;  // "" = valid
  };
  const Case cases[] = {
      {"https://api.example.com", ""},
      {"HTTPS://API.example.com/prefix/", ""},
      {"  https://api.example.com//  ", ""},
      {"http://127.0.0.1:9000", ""},
      {"http://[::1]:9000/", ""},
      {"http://LocalHost", ""},
      {"http://10.0.0.1", "must use https: (http: is only allowed for loopback hosts)"},
      {"http://localhost.example.com",
       "must use https: (http: is only allowed for loopback hosts)"},
      {"ws://localhost", "must use https:, or http: with a loopback host; got scheme \"ws\""},
      {"api.example.com", "must be an absolute URL with a host"},
      {"", "must be an absolute URL with a host"},
      {"https://exa mple.com", "is not a valid URL"},
      {"https://example.com:port", "is not a valid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = ValidateBackendBaseURL(c.url);
    // The expected text is a C string, so it is turned into a std::string to test its content;
    // comparing it with "" directly would compare pointers.
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r) << r.error().what();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().what(), c.error);
    }
  }
}

}  // namespace
}  // namespace kestal::project
