// Deploy plugin manifests, loading order, environment expansion and the run protocol.
#include "deploy/plugin.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/temp_dir.h"

namespace kestal::deploy {
namespace {

namespace fs = std::filesystem;

// Drives deploy plugins from manifest text to printed URL and pins the exact error texts on the
// way. The first tests decode and load single manifests, the next load whole directories into a
// registry, and the last run real shell scripts through the plugin protocol. Tables hold the
// cases, with the input in SCOPED_TRACE so that a failure names it. Files, scripts and registries
// live in temporary directories or per-test fixtures, so no test depends on what another one left
// behind.
TEST(LoadPluginFile, ChecksInOrder) {
  struct Case {
    const char* yaml;
    const char* error;  // "" = loads
  };
  // The messages show which check comes first: an empty document fails on the name rather than on
  // the missing command. Version 0 loads just like an omitted one, while 2 and -1 are refused. A
  // quoted "1" is a YAML string, so it fails in decoding, before its value is compared with the
  // supported version.
  const Case cases[] = {
      {"name: foo\ncommand: ./deploy.sh\n", ""},
      {"name: 0-a_b\ncommand: [x]\nprotocolVersion: 1\n", ""},
      {"name: foo\ncommand: x\nprotocolVersion: 0\nunknownKey: {a: 1}\n", ""},
      {"name: foo\ncommand: x\ncredentialFlow: browser-grant\n", ""},
      {"name: foo\ncommand: x\nprotocolVersion: 2\n",
       "unknown protocolVersion 2 (this CLI understands 1)"},
      // The version is checked before the name.
      {"protocolVersion: -1\n", "unknown protocolVersion -1 (this CLI understands 1)"},
      {"command: x\n", "plugin manifest name name is required"},
      {"", "plugin manifest name name is required"},
      {"name: My_Target\ncommand: x\n",
       "plugin manifest name \"My_Target\" must match ^[a-z0-9][a-z0-9_-]*$ (lowercase "
       "letters/digits, separated by - or _)"},
      {"name: -x\ncommand: x\n",
       "plugin manifest name \"-x\" must match ^[a-z0-9][a-z0-9_-]*$ (lowercase "
       "letters/digits, separated by - or _)"},
      {"name: foo\n", "command is required"},
      {"name: foo\ncommand: []\n", "command is required"},
      {"name: foo\ncommand:\n", "command is required"},
      {"name: foo\ncommand: {run: x}\n",
       "parse yaml: command must be a string or a list of strings"},
      {"name: foo\ncommand: [a, [b]]\n",
       "parse yaml: command must be a string or a list of strings"},
      {"name: foo\ncommand: x\ncredentialFlow: oauth\n",
       "credentialFlow \"oauth\" is not one of api-token, browser-grant, none"},
      {"name: foo\ncommand: x\ncredentialFlow: API-TOKEN\n",
       "credentialFlow \"API-TOKEN\" is not one of api-token, browser-grant, none"},
      {"name: foo\ncommand: x\ncredentialFlow: api-token\n",
       "credentialEnvVar is required when credentialFlow is api-token"},
      {"name: foo\ncommand: x\nprotocolVersion: \"1\"\n",
       "parse yaml: line 3: cannot decode \"1\" into int"},
      {"name: {a: 1}\ncommand: x\n", "parse yaml: line 1: cannot decode !!map into string"},
      {"name: foo\nname: bar\ncommand: x\n",
       "parse yaml: line 2: mapping key \"name\" already defined at line 1"},
      {"- a\n- b\n", "parse yaml: line 1: cannot decode !!seq into a manifest"},
      {"name: [unclosed\n", "parse yaml: line 2, column 1: end of sequence flow not found"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto a = loadPluginFile(dir.Write("p.yml", c.yaml));
    // The expected text is a plain char pointer; wrapping it in a string_view compares contents,
    // where == "" would compare addresses.
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(a.has_value()) << a.error().what();
      EXPECT_EQ(a->source, AdapterSource::kDisk);
      EXPECT_TRUE(static_cast<bool>(a->upload));
    } else {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().what(), c.error);
    }
  }
}

TEST(LoadPluginFile, BuildsTheTarget) {
  testing::TempDir dir;
  auto a = loadPluginFile(dir.Write("p.yaml", R"(name: my-host
description: My host (rsync)
command: [rsync, -a]
credentialFlow: api-token
credentialEnvVar: MY_TOKEN
credentialPrompt: "Token please: "
)"));
  ASSERT_TRUE(a.has_value()) << a.error().what();
  EXPECT_EQ(a->name, "my-host");
  EXPECT_EQ(a->description, "My host (rsync)");
  EXPECT_EQ(a->credential, CredentialFlowKind::kApiToken);
  EXPECT_EQ(a->credential_env_var, "MY_TOKEN");
  // The quotes in the manifest keep the space after the colon; YAML would drop trailing blanks
  // from an unquoted scalar.
  EXPECT_EQ(a->credential_prompt, "Token please: ");

  // A blank flow means no credential. ParseCredentialFlow returns nullopt for blank text, so the
  // loader has to treat this case apart from an unknown spelling.
  auto plain = loadPluginFile(dir.Write("q.yaml", "name: q\ncommand: x\ncredentialFlow: \"\"\n"));
  ASSERT_TRUE(plain.has_value()) << plain.error().what();
  EXPECT_EQ(plain->credential, CredentialFlowKind::kNone);
}

TEST(LoadPluginFile, ReadErrorsAndUnsafeModes) {
  testing::TempDir dir;
  auto missing = loadPluginFile(dir.path() / "absent.yml");
  ASSERT_FALSE(missing.has_value());
  // The error kind has to survive the loader's wrapping, because it lets a caller tell an absent
  // file from one that cannot be read.
  EXPECT_TRUE(missing.error().Is(ErrorKind::kFileNotExist));

  // The write bit for others (0002) decides: 0666 has it and is refused, 0664 lacks it and loads.
  // A manifest names a command that runs as the user, so whoever can write the file chooses that
  // command.
  const auto open = dir.Write("open.yml", "name: foo\ncommand: x\n", fs::perms(0666));
  auto shared = loadPluginFile(open);
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error().what(),
            "manifest is writable by every user (mode 0666); refusing to "
            "run its command — chmod o-w " +
                open.string());
  // Group-writable files (a common umask) are fine.
  EXPECT_TRUE(loadPluginFile(dir.Write("group.yml", "name: foo\ncommand: x\n", fs::perms(0664)))
                  .has_value());
}

TEST(DecodePluginManifest, CommandAndEnvShapes) {
  struct Case {
    const char* yaml;
    std::vector<std::string> command;
    std::map<std::string, std::string> env;
  };
  // A scalar command becomes a one-element vector, and list items keep their text: 12 turns into
  // "12" and the quoted blank stays as an argument. $ASSETS_DIR is still literal after decoding,
  // in command and env alike. An env key without a value gives an empty map, not an error.
  const Case cases[] = {
      // A scalar is one program name, spaces and all.
      {"command: deploy site --prod", {"deploy site --prod"}, {}},
      {"command: [deploy-site, --dir, $ASSETS_DIR]", {"deploy-site", "--dir", "$ASSETS_DIR"}, {}},
      {"command:\n  - a b\n  - 12\n  - ''\n", {"a b", "12", ""}, {}},
      {"command: x\nenv:\n  OUT: $ASSETS_DIR/dist\n  N: 3\n",
       {"x"},
       {{"N", "3"}, {"OUT", "$ASSETS_DIR/dist"}}},
      {"command: x\nenv:\n", {"x"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto m = decodePluginManifest(c.yaml);
    ASSERT_TRUE(m.has_value()) << m.error().what();
    EXPECT_EQ(m->command, c.command);
    EXPECT_EQ(m->env, c.env);
  }
  auto bad = decodePluginManifest("command: x\nenv: [a]\n");
  ASSERT_FALSE(bad.has_value());
  // The decoder reports the bare message; the "parse yaml: " prefix seen in the LoadPluginFile
  // cases is added by the loader.
  EXPECT_EQ(bad.error().what(), "line 2: cannot decode !!seq into map of strings");
}

TEST(DecodePluginManifest, AliasExpansionIsBounded) {
  // Ten levels of ten aliases each: 10^10 nodes once expanded, from a few hundred bytes.
  std::string laughs = "command: x\nl0: &l0 [a, a, a, a, a, a, a, a, a, a]\n";
  // Pass 1 writes "l1: &l1 [*l0, *l0, ...]" with ten aliases, so l1 stands for 100 leaves, l2 for
  // 1000, and the bound of 100000 nodes is crossed long before l10. The manifest has no use for
  // these keys, yet they count: ignoring unknown keys does not lift the bound.
  for (int i = 1; i <= 10; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) {
      laughs += prev + (j < 9 ? ", " : "]\n");
    }
  }
  // The size bound counts expanded text. The anchor and four aliases make 5 MiB, past the limit of
  // 4; the anchor and two aliases make 3 MiB and pass. Both documents are only slightly over 1 MiB
  // as written, so the aliases alone decide the outcome.
  const std::string big = std::string(1024 * 1024, 'x');
  struct Case {
    std::string name;
    std::string yaml;
    bool ok;
  };
  const Case cases[] = {
      {"nested aliases", laughs, false},
      {"many uses of a large anchor",
       "command: x\nenv: {A: &a " + big + ", B: *a, C: *a, D: *a, E: *a}\n", false},
      {"a few uses within the bound", "command: x\nenv: {A: &a " + big + ", B: *a, C: *a}\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decodePluginManifest(c.yaml);
    ASSERT_EQ(m.has_value(), c.ok) << (m ? "" : m.error().what());
    if (!c.ok) {
      EXPECT_EQ(m.error().what(), "aliases expand the manifest past 4 MiB or 100000 nodes");
    }
  }
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty directory and
// an empty registry.
class LoadPluginsTest : public ::testing::Test {
 protected:
  // Flattens each entry to "name/source/description", so one comparison checks the order, where an
  // entry came from and which of two same-named manifests won.
  std::vector<std::string> Listed() {
    std::vector<std::string> out;
    for (const auto& a : registry_.List()) {
      out.push_back(a.name + "/" + std::string(SourceName(a.source)) + "/" + a.description);
    }
    return out;
  }
  testing::TempDir dir_;
  Registry registry_;
};

TEST_F(LoadPluginsTest, MissingDirectoryLoadsNothing) {
  registerBuiltins(registry_);
  // The subdirectory is never created. A user without plugins is the normal case, so this must
  // succeed and leave the built-ins untouched.
  EXPECT_TRUE(LoadPlugins(registry_, dir_.path() / "deploy-targets").has_value());
  EXPECT_EQ(Listed(),
            (std::vector<std::string>{"cloudflare/builtin/Cloudflare Pages (direct upload)",
                                      "netlify/builtin/Netlify (zip deploy)",
                                      "vercel/builtin/Vercel (REST file upload + deployment)"}));
}

TEST_F(LoadPluginsTest, TakesYamlFilesInNameOrderAndStopsAtTheFirstBrokenOne) {
  dir_.Write("a.yml", "name: foo\ncommand: x\ndescription: first\n");
  dir_.Write("b.yml", "name: Bad\ncommand: x\n");
  dir_.Write("c.yml", "name: late\ncommand: x\n");
  dir_.Write("notes.txt", "name: txt\ncommand: x\n");
  // An upper-case letter sorts before a lower-case one, so this file would come ahead of b.yml if
  // it counted as a manifest. Its target is missing from the list below, which shows that the
  // extension match is case-sensitive.
  dir_.Write("a.YML", "name: upper\ncommand: x\n");
  dir_.Write("sub.yml/inner.yml", "name: inner\ncommand: x\n");
  auto r = LoadPlugins(registry_, dir_.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(),
            "deploy plugin b.yml: plugin manifest name \"Bad\" must match ^[a-z0-9][a-z0-9_-]*$ "
            "(lowercase letters/digits, separated by - or _)");
  // Loading does not roll back: foo was registered before b.yml failed and stays, while c.yml is
  // never reached. A caller that goes on after the error has a partly filled registry.
  EXPECT_EQ(Listed(), (std::vector<std::string>{"foo/disk/first"}));
}

TEST_F(LoadPluginsTest, LaterFilesAndPluginsReplaceEarlierEntries) {
  registerBuiltins(registry_);
  // The target name comes from the manifest, not from the file name, so 1-cf.yaml takes the place
  // of the built-in cloudflare.
  dir_.Write("1-cf.yaml", "name: cloudflare\ncommand: x\ndescription: mine\n");
  dir_.Write("a.yml", "name: dup\ncommand: x\ndescription: from a\n");
  // Both extensions share one ordering by file name: a.yml loads before b.yaml, so the second
  // "dup" replaces the first.
  dir_.Write("b.yaml", "name: dup\ncommand: x\ndescription: from b\n");
  ASSERT_TRUE(LoadPlugins(registry_, dir_.path()).has_value());
  registerBuiltins(registry_);  // a built-in never takes a plugin's place back
  EXPECT_EQ(Listed(),
            (std::vector<std::string>{"cloudflare/disk/mine", "dup/disk/from b",
                                      "netlify/builtin/Netlify (zip deploy)",
                                      "vercel/builtin/Vercel (REST file upload + deployment)"}));
}

TEST_F(LoadPluginsTest, UnreadableOrSharedDirectoryFails) {
  // Only a missing directory counts as "no plugins". A path that exists but is not a directory
  // must be reported, or a misconfiguration would look like an empty setup.
  const auto file = dir_.Write("plain", "x");
  auto r = LoadPlugins(registry_, file);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "deploy plugins: read " + file.string() + ": open " + file.string() +
                                  ": Not a directory");

  const auto shared = dir_.path() / "shared";
  fs::create_directories(shared);
  // The mode is set in a separate step because directories are created subject to the umask, which
  // would normally clear the write bit for others.
  fs::permissions(shared, fs::perms(0777));
  // This manifest would load on its own, so the refusal comes from the directory's mode: whoever
  // can write there could add or swap manifests.
  dir_.Write("shared/a.yml", "name: foo\ncommand: x\n");
  r = LoadPlugins(registry_, shared);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "deploy plugins: " + shared.string() +
                                  " is writable by every user (mode 0777); refusing to load "
                                  "plugins from it — chmod o-w it");
  EXPECT_TRUE(registry_.List().empty());
}

TEST(DefaultPluginDir, UnderTheUserConfigDirectory) {
  Dirs dirs;
  dirs.home = "/home/u";
  dirs.config = "/home/u/.config/kestal";
  EXPECT_EQ(*DefaultPluginDir(dirs), fs::path("/home/u/.config/kestal/deploy-targets"));
  dirs.config = "/xdg/kestal";
  EXPECT_EQ(*DefaultPluginDir(dirs), fs::path("/xdg/kestal/deploy-targets"));
  // The home directory is required even though the path is built from config. With no home, config
  // is relative here, and the plugin directory would depend on where the CLI was started.
  Dirs homeless;
  homeless.config = ".config/kestal";
  EXPECT_FALSE(DefaultPluginDir(homeless).has_value());
}

TEST(ExpandEnv, OnePassOfPlainSubstitution) {
  struct Case {
    const char* value;
    const char* want;
  };
  // Names match as plain prefixes without a word boundary, so $ASSETS_DIRX is the assets directory
  // followed by X. In $$PROJECT_NAME the first dollar starts no known name and is copied, then the
  // second one is replaced, giving "$shop". Braces, unknown variables and incomplete names stay as
  // written.
  const Case cases[] = {
      {"$ASSETS_DIR/dist", "/p/shop/web/dist"},
      {"$PROJECT_NAME-$KESTAL_DEPLOY_TARGET", "shop-my-host"},
      {"$ASSETS_DIRX", "/p/shop/webX"},
      {"${ASSETS_DIR} $HOME $$PROJECT_NAME", "${ASSETS_DIR} $HOME $shop"},
      {"$PROJECT_NAM", "$PROJECT_NAM"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The project name is not passed in; it is the name of the directory that holds the assets, so
    // /p/shop/web gives "shop".
    auto out = expandEnv({{"K", c.value}}, "/p/shop/web", "my-host");
    EXPECT_EQ(out.at("K"), c.want);
  }
  // Inserted text is not scanned again, keys are not expanded.
  auto out = expandEnv({{"$ASSETS_DIR", "$KESTAL_DEPLOY_TARGET"}}, "/p/shop/web", "$ASSETS_DIR");
  // The value becomes the target name, which is itself the text $ASSETS_DIR. A second pass would
  // turn it into /p/shop/web.
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"$ASSETS_DIR", "$ASSETS_DIR"}}));
}

TEST(LastLineReader, KeepsTheLastNonEmptyLine) {
  struct Case {
    std::vector<std::string> chunks;
    const char* want;
  };
  const Case cases[] = {
      {{"uploading...\nhttps://a.example\n\n"}, "https://a.example"},
      {{"one\r\n", "  two  \r\n", "   \r\n"}, "two"},
      {{"https://a.", "example/x", "\nhttps://b", ".example"}, "https://b.example"},
      {{"\n\n \t\n"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    LastLineReader r;
    for (const auto& chunk : c.chunks) {
      EXPECT_TRUE(r.Feed(chunk));
    }
    // Finish also takes a last line that has no newline, as in the third case, where the stream
    // ends right after ".example".
    auto got = r.Finish();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(LastLineReader, LinesUpToOneMebibyte) {
  // The limit is inclusive and leaves out the newline: 1000 + 1047576 bytes make exactly 1048576
  // and pass, although they arrive in two chunks.
  const std::string longest(LastLineReader::kMaxLine, 'a');
  LastLineReader ok;
  EXPECT_TRUE(ok.Feed(longest.substr(0, 1000)));
  EXPECT_TRUE(ok.Feed(longest.substr(1000) + "\nhttps://x.example\n"));
  EXPECT_EQ(*ok.Finish(), "https://x.example");

  LastLineReader too_long;
  EXPECT_TRUE(too_long.Feed(longest));
  EXPECT_FALSE(too_long.Feed("a\nhttps://x.example\n"));
  auto got = too_long.Finish();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().what(), "line longer than 1048576 bytes");
}

class RunPluginTest : public ::testing::Test {
 protected:
  // The web directory must exist because its parent is the project directory the plugin is started
  // in; bin holds the scripts that are found through PATH.
  RunPluginTest() {
    fs::create_directories(project_ / "web");
    fs::create_directories(bin_);
  }
  // Write takes a path inside the temporary directory, hence the relative path. The interpreter
  // line and mode 0755 let the script be executed directly as a program.
  void Script(const fs::path& path, const std::string& body) {
    dir_.Write(fs::relative(path, dir_.path()), "#!/bin/sh\n" + body, fs::perms(0755));
  }
  Expected<std::string> Run(const std::string& yaml,
                            std::optional<identity::auth::ProviderCredentials> creds = {}) {
    // Decodes without loadPluginFile, so the loader's checks do not apply to the manifests used
    // here.
    auto m = decodePluginManifest(yaml);
    EXPECT_TRUE(m.has_value());
    // The bin directory is only on this PATH, not on that of the test process, so bare command
    // names resolve through the environment passed in. The system directories supply touch, sleep,
    // head and tr. INHERITED and TOKEN carry the mark "cli" to show later which source of a
    // variable won.
    PluginRunEnv env{{"PATH=" + bin_.string() + ":/usr/bin:/bin", "INHERITED=cli", "TOKEN=cli"},
                     stop_.get_token()};
    return runPlugin(*m, env, creds, project_ / "web");
  }
  // Scripts write to the relative path "seen", so finding the file under shop also shows that they
  // ran in the project directory.
  std::string Seen() { return dir_.Read("shop/seen"); }

  testing::TempDir dir_;
  // Members are initialized in declaration order, so dir_ has to stay above the paths that are
  // derived from it.
  fs::path project_ = dir_.path() / "shop";
  fs::path bin_ = dir_.path() / "bin";
  std::stop_source stop_;
};

TEST_F(RunPluginTest, RunsFromTheProjectWithTheProtocolEnvironment) {
  // Descriptor 3 records what the script sees and leaves stdout to the protocol: a progress line,
  // the URL and a blank line that must be skipped. ${ASSETS_DIR-unset} prints "unset" only when
  // the variable does not exist, which tells a missing variable from an empty one.
  Script(project_ / "deploy.sh", R"sh(exec 3>seen
echo "pwd=$(pwd)" >&3
echo "args=$*" >&3
echo "stdin=$(readlink /proc/$$/fd/0)" >&3
echo "OUT=$OUT NAME=$NAME INHERITED=$INHERITED TOKEN=$TOKEN" >&3
echo "ASSETS_DIR=${ASSETS_DIR-unset}" >&3
echo "uploading"
echo "https://shop.example.net/"
echo
)sh");
  auto url = Run(R"(name: my-host
command: [./deploy.sh, $ASSETS_DIR, two words]
credentialFlow: api-token
credentialEnvVar: TOKEN
env:
  OUT: $ASSETS_DIR/dist
  NAME: $PROJECT_NAME@$KESTAL_DEPLOY_TARGET
  INHERITED: manifest
  TOKEN: manifest
)",
                 identity::auth::ProviderCredentials{"my-host", "api_token", "s3cret", "", {}});
  ASSERT_TRUE(url.has_value()) << url.error().what();
  EXPECT_EQ(*url, "https://shop.example.net/");
  const std::string web = (project_ / "web").string();
  // Later sources win: manifest env overrides the CLI's environment, as INHERITED shows, and the
  // credential overrides both for TOKEN. $ASSETS_DIR is replaced in env values but reaches the
  // script literally as an argument, and it is not exported as a variable of its own.
  EXPECT_EQ(Seen(), "pwd=" + project_.string() +
                        "\nargs=$ASSETS_DIR two words\nstdin=/dev/null\n"
                        "OUT=" +
                        web +
                        "/dist NAME=shop@my-host INHERITED=manifest TOKEN=s3cret\n"
                        "ASSETS_DIR=unset\n");
}

TEST_F(RunPluginTest, CredentialOnlyWhenNamedAndNonEmpty) {
  Script(bin_ / "deploy-site", "echo \"$TOKEN\" > seen; echo https://x.example\n");
  struct Case {
    const char* yaml;
    std::optional<identity::auth::ProviderCredentials> creds;
    const char* want;
  };
  // The secret is set only when the manifest names a variable and the credential holds a token. In
  // the first three cases one of these is missing and the CLI's own value stays; an empty token
  // must not blank it out.
  const Case cases[] = {
      {"name: p\ncommand: deploy-site\ncredentialEnvVar: TOKEN\n",
       identity::auth::ProviderCredentials{"p", "api_token", "", "", {}}, "cli\n"},
      {"name: p\ncommand: deploy-site\ncredentialEnvVar: TOKEN\n", std::nullopt, "cli\n"},
      {"name: p\ncommand: deploy-site\n",
       identity::auth::ProviderCredentials{"p", "api_token", "t", "", {}}, "cli\n"},
      {"name: p\ncommand: deploy-site\ncredentialEnvVar: TOKEN\n",
       identity::auth::ProviderCredentials{"p", "api_token", "t", "", {}}, "t\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto url = Run(c.yaml, c.creds);
    ASSERT_TRUE(url.has_value()) << url.error().what();
    EXPECT_EQ(Seen(), c.want);
  }
}

TEST_F(RunPluginTest, Failures) {
  struct Case {
    const char* script;  // body of bin/tool
    const char* error;
  };
  // The last non-empty stdout line is taken as the URL whatever it says, so "done" fails as a URL
  // without a host. A non-zero exit outweighs a valid URL, and stderr is never searched for one.
  // In the last case 1100000 bytes exceed the line limit of 1048576, and the valid URL after them
  // does not rescue the run.
  const Case cases[] = {
      {"echo done\n", "plugin p: stdout url \"done\" has no host"},
      {"echo https://x.example; exit 1\n", "plugin p: command failed: exit status 1"},
      {"echo progress >&2\n", "plugin p: no URL on stdout"},
      {"echo http://example.com\n",
       "plugin p: stdout url \"http://example.com\": http:// is only allowed for loopback hosts "
       "(localhost, 127.0.0.1, [::1])"},
      {"head -c 1100000 /dev/zero | tr '\\0' a; echo; echo https://x.example\n",
       "plugin p: read stdout: line longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Script(bin_ / "tool", c.script);
    auto url = Run("name: p\ncommand: tool\n");
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().what(), c.error);
  }
  Script(bin_ / "tool", "echo https://x.example\n");
  EXPECT_EQ(*Run("name: p\ncommand: tool\n"), "https://x.example");
  Script(bin_ / "tool", "echo http://127.0.0.1:8080/app\n");
  EXPECT_EQ(*Run("name: p\ncommand: tool\n"), "http://127.0.0.1:8080/app");

  auto missing = Run("name: p\ncommand: no-such-deployer\n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what(),
            "plugin p: start \"no-such-deployer\": exec: \"no-such-deployer\": executable file "
            "not found in $PATH");
}

TEST_F(RunPluginTest, InterruptKillsThePlugin) {
  Script(bin_ / "slow", "echo https://x.example; sleep 30 2>/dev/null\n");
  // Waits for the file that the wrapper creates in the project directory, so the stop request hits
  // a running plugin and not one that has yet to start.
  std::thread interrupter([this] {
    while (!fs::exists(project_ / "started")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop_.request_stop();
  });
  // With exec, slow takes over the wrapper's process, so the process that was started is also the
  // one that sleeps.
  Script(bin_ / "wrapper", "touch started; exec slow\n");
  auto url = Run("name: p\ncommand: wrapper\n");
  // Joined before the assertions: ASSERT_FALSE returns from the test on failure, and destroying a
  // joinable std::thread terminates the program.
  interrupter.join();
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().what(), "plugin p: command failed: signal: killed");
  // The text reads like any other kill by a signal; the kind is what tells a caller that the user
  // interrupted the run. A URL printed before the kill does not count.
  EXPECT_TRUE(url.error().Is(ErrorKind::kCanceled));
}

}  // namespace
}  // namespace kestal::deploy
