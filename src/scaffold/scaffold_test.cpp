// Tests of the project scaffolder: card and manifest bytes, file sets, order and errors.
#include "scaffold/scaffold.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "scaffold/template.h"
#include "support/resources.h"
#include "testing/temp_dir.h"

namespace kestal::scaffold {
namespace {

namespace fs = std::filesystem;

// Golden files shared with the end-to-end init tests.
std::string Golden(std::string_view name) {
  // Bytes are read unconverted, so comparisons against this text are byte for byte. A file that
  // can't be opened gives an empty string rather than an error, so a test that relies on a golden
  // file may need its own check for empty text.
  std::ifstream f(fs::path(KESTAL_TESTDATA_DIR) / "scaffold" / name, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Loaded once, before any test runs, as the starting text for the card variants. ProviderBytes
// asserts that it isn't empty.
const std::string kPythonCard = Golden("python-agent-card.json");

// The names, description and task kinds set here must agree with the golden files. Everything
// else, such as mode "provider" and the two counts of 1, comes from DefaultConfig, so a changed
// default shows up as a byte difference in the cards.
Config Provider(std::string language) {
  Config c = DefaultConfig();
  c.Name = "echo_bot";
  c.DisplayName = "echo_bot";
  c.Description = "echo_bot agent";
  c.TaskKinds = {"request"};
  c.Language = std::move(language);
  return c;
}

// Replaces every occurrence and resumes the search after the inserted text. That matters here:
// default_stream ends with the very fragment it replaces, so searching again from the same
// position would never finish. `from` must not be empty, because an empty string matches at every
// position.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted by byte value. Expected
  // lists must follow that order: '.' comes before capitals and capitals before small letters, as
  // in ".gitignore", "Dockerfile", "agent-card.json".
  std::sort(names.begin(), names.end());
  return names;
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A path
  // that can't be examined yields 0, which matches none of the modes the tests expect.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets the umask for one test and restores it.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the previous one in a single call. The mask belongs to the
  // whole process, so the destructor has to put it back, even when an ASSERT leaves the test
  // early.
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AgentCard, ProviderBytes) {
  ASSERT_FALSE(kPythonCard.empty());
  EXPECT_EQ(AgentCardText(Provider("python")), kPythonCard);
  EXPECT_EQ(AgentCardText(Provider("node")), Golden("node-agent-card.json"));
}

// Each case changes a fresh Provider config and lists the text edits that turn the golden Python
// card into the expected one. Whatever isn't edited must stay identical, so a case also checks
// that its change has no side effect elsewhere in the card.
TEST(AgentCard, Variants) {
  struct Case {
    std::string name;
    Config config;
    std::vector<std::pair<std::string, std::string>> edits;  // applied to kPythonCard
  };
  auto with = [](auto f) {
    Config c = Provider("python");
    f(c);
    return c;
  };
  const std::string runtime_py =
      "\"handler\": \"./handler.py\",\n    \"handlerExport\": \"handler\"";
  // The streams block goes in between the end of the preceding object and "tags". The text
  // therefore begins and ends with the fragment it replaces, which keeps the surrounding JSON
  // intact.
  const std::string default_stream =
      "  },\n  \"streams\": {\n    \"_default\": {\n      \"direction\": \"outbound\",\n"
      "      \"format\": \"events\",\n      \"description\": \"Default event stream.\"\n"
      "    }\n  },\n  \"tags\"";
  const Case cases[] = {
      {"node handler",
       with([](Config& c) { c.Language = "node"; }),
       {{runtime_py, "\"handler\": \"./handler.ts\",\n    \"handlerExport\": \"default\""}}},
      {"empty task kinds and streaming",
       with([](Config& c) {
         // There is no edit for the task kinds: with an empty list the card must still show
         // "request". Streaming then adds the "_default" stream.
         c.TaskKinds.clear();
         c.Streaming = true;
       }),
       {{"  },\n  \"tags\"", default_stream}}},
      {"request and pipe streaming",
       with([](Config& c) {
         // With "request" beside "pipe" the stream is still "_default"; only the pipe-only case
         // below expects the dedicated one.
         c.TaskKinds = {"request", "pipe"};
         c.Streaming = true;
       }),
       {{"\"request\"\n    ]", "\"request\",\n      \"pipe\"\n    ]"},
        {"  },\n  \"tags\"", default_stream}}},
      {"pipe streaming",
       with([](Config& c) {
         // When "pipe" is the sole task kind, the stream is named "stream" and carries the
         // "dedicated" affinity.
         c.TaskKinds = {"pipe"};
         c.Streaming = true;
       }),
       {{"\"request\"\n    ]", "\"pipe\"\n    ]"},
        {"  },\n  \"tags\"",
         "  },\n  \"streams\": {\n    \"stream\": {\n      \"direction\": \"outbound\",\n"
         "      \"format\": \"events\",\n      \"description\": \"Primary event stream.\",\n"
         "      \"affinity\": \"dedicated\"\n    }\n  },\n  \"tags\""}}},
      {"empty display name and description, zero counts",
       with([](Config& c) {
         // Without an edit for displayName, an empty display name must still come out as
         // "echo_bot". An empty description and zero counts are written as they are, not left out
         // or replaced by defaults.
         c.DisplayName.clear();
         c.Description.clear();
         c.Concurrency = 0;
         c.ExpectedInstances = 0;
       }),
       {{"\"description\": \"echo_bot agent\"", "\"description\": \"\""},
        {"\"concurrency\": 1,\n    \"expectedInstances\": 1",
         "\"concurrency\": 0,\n    \"expectedInstances\": 0"}}},
      {"escaped name",
       with([](Config& c) {
         c.Name = "a&b<c>";
         c.DisplayName = "Echo & Co";
         c.Description = "d";
       }),
       {{"\"agentName\": \"echo_bot\"", "\"agentName\": \"a\\u0026b\\u003cc\\u003e\""},
        {"\"displayName\": \"echo_bot\"", "\"displayName\": \"Echo \\u0026 Co\""},
        {"\"description\": \"echo_bot agent\"", "\"description\": \"d\""},
        {"\"organization\": \"echo_bot\"", "\"organization\": \"a\\u0026b\\u003cc\\u003e\""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = kPythonCard;
    for (const auto& [from, to] : c.edits) {
      // An edit whose fragment is absent would change nothing and quietly weaken the case. Edits
      // run in order, each on the result of the one before.
      ASSERT_NE(want.find(from), std::string::npos) << from;
      want = Replace(want, from, to);
    }
    EXPECT_EQ(AgentCardText(c.config), want);
  }
}

TEST(PackageJSON, ProviderAndConsumerBytes) {
  const Config c = Provider("node");
  EXPECT_EQ(NodePackageJSONText(c), Golden("node-provider-package.json"));
  EXPECT_EQ(NodeConsumerPackageJSONText(c), Golden("node-consumer-package.json"));
}

TEST(Project, FileSetsModesAndContents) {
  // Fixes the modes whatever the caller's environment: a template output created as 0666 becomes
  // 0644 under mask 022, the same mode as the copied files.
  ScopedUmask umask(022);
  struct Case {
    std::string mode;
    std::string language;
    bool docker;
    std::vector<std::string> files;
  };
  // Docker is set for both consumers although no Dockerfile is listed, so the flag must have an
  // effect on providers only.
  const Case cases[] = {
      {"provider",
       "node",
       false,
       {".env", ".gitignore", "agent-card.json", "handler.ts", "package.json", "trigger.ts"}},
      {"provider",
       "node",
       true,
       {".env", ".gitignore", "Dockerfile", "agent-card.json", "handler.ts", "package.json",
        "trigger.ts"}},
      {"provider",
       "python",
       true,
       {".env", ".gitignore", "Dockerfile", "agent-card.json", "handler.py", "pyproject.toml",
        "trigger.py"}},
      {"provider",
       "python",
       false,
       {".env", ".gitignore", "agent-card.json", "handler.py", "pyproject.toml", "trigger.py"}},
      {"consumer", "node", true, {".env", ".gitignore", "index.ts", "package.json"}},
      {"consumer", "python", true, {".env", ".gitignore", "main.py", "pyproject.toml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.language + (c.docker ? " docker" : ""));
    testing::TempDir tmp;
    Config config = Provider(c.language);
    config.Mode = c.mode;
    config.Docker = c.docker;
    // The quotes show the difference between the two kinds of output: templates insert them raw,
    // while the card on disk must equal what AgentCardText returns.
    config.Description = "says \"hi\"";
    // Neither "a" nor "echo_bot" exists yet, so Project has to create both levels, and both modes
    // are checked.
    const fs::path dir = tmp.path() / "a" / "echo_bot";
    ASSERT_TRUE(Project(dir, {}, config).has_value());
    EXPECT_EQ(Mode(dir), 0755u);
    EXPECT_EQ(Mode(tmp.path() / "a"), 0755u);
    // The comparison is exact, so a leftover temporary file fails it as surely as a missing one.
    // It is an assertion because the checks below read these files.
    ASSERT_EQ(Entries(dir), c.files);
    for (const auto& f : c.files) {
      EXPECT_EQ(Mode(dir / f), 0644u) << f;
    }
    EXPECT_EQ(tmp.Read(dir / ".env"), *support::FindResource("templates/common/env"));
    EXPECT_EQ(tmp.Read(dir / ".gitignore"), *support::FindResource("templates/common/gitignore"));
    if (c.language == "python") {
      // Plain substitution: the quote lands unescaped.
      EXPECT_NE(tmp.Read(dir / "pyproject.toml").find("description = \"says \"hi\"\""),
                std::string::npos);
      EXPECT_NE(tmp.Read(dir / "pyproject.toml").find("name = \"echo_bot\""), std::string::npos);
    }
    if (c.mode == "provider") {
      EXPECT_EQ(tmp.Read(dir / "agent-card.json"), AgentCardText(config));
    }
  }
}

TEST(Project, RejectsModeAndLanguageBeforeTouchingTheDisk) {
  struct Case {
    std::string mode;
    std::string language;
    std::string want;
  };
  // Matching is exact: a capital letter, a leading space or an empty mode is refused, and the
  // message quotes the value as given.
  const Case cases[] = {
      {"Provider", "python",
       "unsupported mode \"Provider\" (use \"provider\", \"consumer\", or \"webapp\")"},
      {"", "python", "unsupported mode \"\" (use \"provider\", \"consumer\", or \"webapp\")"},
      {"consumer", "Node", "unsupported language \"Node\" (use \"node\" or \"python\")"},
      {"provider", " python", "unsupported language \" python\" (use \"node\" or \"python\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    testing::TempDir tmp;
    Config config = Provider(c.language);
    config.Mode = c.mode;
    auto r = Project(tmp.path() / "p", {}, config);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what(), c.want);
    // The target directory itself must not appear, which proves that the check comes before any
    // directory is made.
    EXPECT_FALSE(fs::exists(tmp.path() / "p"));
  }
}

TEST(Project, StopsAtTheFirstFailureAndKeepsEarlierFiles) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "p";
  // Opening a directory for writing fails even for root, so this forces an error midway through
  // the run without depending on permissions.
  fs::create_directories(dir / "trigger.ts");  // a directory where the file must go
  auto r = Project(dir, {}, Provider("node"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(),
            "create trigger.ts: open " + (dir / "trigger.ts").string() + ": Is a directory");
  // The trigger.ts listed is the directory made above. The missing package.json shows that nothing
  // is written after the failure, while the four earlier files remain.
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{".env", ".gitignore", "agent-card.json",
                                                    "handler.ts", "trigger.ts"}));
}

TEST(Project, DirectoryThatCannotBeCreated) {
  testing::TempDir tmp;
  tmp.Write("file", "x");
  // "file" is a regular file, so no directory can be made beneath it. Only the start of the
  // message is compared; the path and system error after it are left open.
  auto r = Project(tmp.path() / "file" / "p", {}, Provider("python"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().what().starts_with("create directory: mkdir ")) << r.error().what();
}

TEST(EmbeddedFiles, Errors) {
  testing::TempDir tmp;
  const Config config = Provider("node");

  // The template exists but the target directory does not: writeTemplate doesn't create
  // directories, and its error names the output file first, then the full path.
  auto missing_dir = writeTemplate(tmp.path() / "nope", "trigger.ts",
                                   "templates/node/provider/trigger.ts.tmpl", config);
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().what(), "create trigger.ts: open " +
                                            (tmp.path() / "nope" / "trigger.ts").string() +
                                            ": No such file or directory");

  // writeTemplate says "read embedded template", whereas copyEmbedded and readEmbedTemplate say
  // "read embedded". The wording tells which route failed.
  auto missing_template = writeTemplate(tmp.path(), "x.ts", "templates/none.tmpl", config);
  ASSERT_FALSE(missing_template.has_value());
  EXPECT_EQ(missing_template.error().what(),
            "read embedded template templates/none.tmpl: open templates/none.tmpl: file does not "
            "exist");

  auto missing_copy = copyEmbedded(tmp.path(), "x", "templates/none");
  ASSERT_FALSE(missing_copy.has_value());
  EXPECT_EQ(missing_copy.error().what(),
            "read embedded templates/none: open templates/none: file does not exist");
  // The error kind must survive the added message prefix, so callers can test for a missing file
  // without parsing text.
  EXPECT_TRUE(missing_copy.error().Is(ErrorKind::kFileNotExist));
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));

  auto read = readEmbedTemplate("templates/none");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().what(),
            "read embedded templates/none: open templates/none: file does not exist");
  EXPECT_EQ(*readEmbedTemplate("templates/common/gitignore"), ".env\npip.conf\n.npmrc\n");
}

TEST(EmbeddedFiles, CopyReplacesAndTemplateTruncatesExistingFiles) {
  // Mask 027 separates the two ways of setting a mode: a file created as 0666 becomes 0640, while
  // copyEmbedded must still deliver 0644.
  ScopedUmask umask(027);
  testing::TempDir tmp;
  // Both old files are meant to be longer than their replacements, so a write that failed to cut
  // off the old content would leave a long run of x behind.
  tmp.Write("Dockerfile", std::string(10000, 'x'), fs::perms(0600));
  tmp.Write("trigger.py", std::string(10000, 'x'), fs::perms(0640));
  Config config = Provider("python");
  ASSERT_TRUE(copyEmbedded(tmp.path(), "Dockerfile", "templates/python/provider/Dockerfile"));
  ASSERT_TRUE(
      writeTemplate(tmp.path(), "trigger.py", "templates/python/provider/trigger.py.tmpl", config));
  EXPECT_EQ(tmp.Read("Dockerfile"), *support::FindResource("templates/python/provider/Dockerfile"));
  EXPECT_EQ(Mode(tmp.path() / "Dockerfile"), 0644u);
  const std::string trigger = tmp.Read("trigger.py");
  // Looks for 21 x's in a row, which can only be the remains of the old content.
  EXPECT_EQ(trigger.find('x' + std::string(20, 'x')), std::string::npos);
  EXPECT_NE(trigger.find("agent_name=\"echo_bot\""), std::string::npos);
  // A new template output follows the umask; writeTemplate created this one before.
  ASSERT_TRUE(
      writeTemplate(tmp.path(), "new.py", "templates/python/provider/trigger.py.tmpl", config));
  EXPECT_EQ(Mode(tmp.path() / "new.py"), 0640u);
}

TEST(EmbeddedFiles, EveryTemplateRendersWithAConfig) {
  Config config = Provider("python");
  // Goes through the embedded resources themselves, so a newly added template is covered without
  // touching this test. A template that names a field unknown to ConfigField, or uses an
  // unsupported action, fails here. Those under templates/embed/ are skipped.
  for (const auto& r : support::AllResources()) {
    if (!r.path.starts_with("templates/") || r.path.starts_with("templates/embed/") ||
        !r.path.ends_with(".tmpl")) {
      continue;
    }
    SCOPED_TRACE(r.path);
    auto t = TextTemplate::Parse("x", r.data);
    ASSERT_TRUE(t.has_value()) << t.error().what();
    std::string out;
    EXPECT_TRUE(t->Execute([&](std::string_view f) { return ConfigField(config, f); }, out));
    EXPECT_EQ(out.find("{{"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestal::scaffold
