// kestal upgrade: the platform table, the SRI check, archive extraction, the install
// directory rules, installation by rename, and the whole command against a fake registry.
#include "selfupdate/upgrade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "support/hash.h"
#include "testing/fake_server.h"
#include "testing/recording_transport.h"
#include "testing/tarball.h"
#include "testing/temp_dir.h"

namespace kestal::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::TempDir;

// Exercises the upgrade code from its single steps up to the whole command, using real files in
// temporary directories and real gzip archives. The step tests call one function each and compare
// exact results or messages. The command tests serve version metadata and an archive from a local
// fake registry, run runUpgrade, then look at the captured output, the installed file and the
// requests received. This helper computes the integrity string from the data with the same hash
// functions as the checked code, so it shows that the two agree, not that the hash itself is
// correct.
std::string Sri(std::string_view data) {
  return "sha512-" + support::Base64Encode(support::Sha512(data));
}

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so a
// regular 0755 file compares equal to 0755. If stat fails, the zeroed structure gives 0 and the
// test goes on with a recorded failure.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// An UpgradeEnv whose executable is unknown and whose output is captured.
struct EnvFixture {
  // http and out must stay above env: members are initialised in declaration order, and env holds
  // references to both.
  support::CurlTransport http;
  std::ostringstream out;
  // The values follow the field order of UpgradeEnv. With no install directory, executable or home
  // set, resolveInstallDir fails until a test fills in at least one of them.
  UpgradeEnv env{
      http, out, "", "https://get.example/install.sh", "linux/amd64", "", Fail("no executable"),
      ""};
};

TEST(Upgrade, PlatformTable) {
  // The table is written out again instead of being shared with the code, so that an accidental
  // change to a row shows up here.
  const std::pair<std::string, std::string> cases[] = {
      {"darwin/arm64", "@kestal-network/cli-darwin-arm64"},
      {"darwin/amd64", "@kestal-network/cli-darwin-x64"},
      {"linux/arm64", "@kestal-network/cli-linux-arm64"},
      {"linux/amd64", "@kestal-network/cli-linux-x64"},
      {"freebsd/arm64", "@kestal-network/cli-freebsd-arm64"},
      {"freebsd/amd64", "@kestal-network/cli-freebsd-x64"},
      {"windows/amd64", "@kestal-network/cli-win32-x64"},
  };
  for (const auto& [platform, package] : cases) {
    SCOPED_TRACE(platform);
    auto got = platformPackage(platform, "https://x/install.sh");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, package);
  }
  // The same system with another processor: "windows/amd64" has a row and "windows/arm64" has
  // none, which shows that the whole key is matched.
  auto bad = platformPackage("windows/arm64", "https://get.example/install.sh");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().what(),
            "in-CLI upgrade is not available for windows/arm64\n"
            "Please update using the install script:\n"
            "  curl -fsSL https://get.example/install.sh | bash");
  // Depends on the machine the test is built for; a build for a platform outside the table fails
  // here.
  EXPECT_TRUE(platformPackage(RunningPlatform(), "").has_value())
      << "this build's own platform has a package: " << RunningPlatform();
}

TEST(Upgrade, VerifyIntegrity) {
  const std::string data = "archive bytes";
  const std::string good = Sri(data);
  // Drops the 7 characters of "sha512-", leaving the bare base64 text for building variants.
  const std::string digest = good.substr(7);
  // The rejected strings follow the order of the checks: empty, no dash, wrong algorithm, then a
  // wrong hash. "SHA512-" with the right digest shows that case matters, "sha512-short" that a
  // value under 16 characters is quoted whole, and the last one that a list of hashes is not split
  // up.
  const struct {
    std::string integrity;
    std::string want;  // "" = accepted
  } cases[] = {
      {good, ""},
      {"", "integrity check failed: no integrity hash provided by registry"},
      {"sha512", "integrity check failed: malformed SRI string \"sha512\""},
      {"sha1-abc", "integrity check failed: unsupported algorithm \"sha1\" (expected sha512)"},
      {"SHA512-" + digest,
       "integrity check failed: unsupported algorithm \"SHA512\" (expected sha512)"},
      {Sri("other bytes"),
       "integrity check failed: tarball hash does not match registry "
       "(expected " +
           Sri("other bytes").substr(7, 16) + "...)"},
      {"sha512-short",
       "integrity check failed: tarball hash does not match registry "
       "(expected short...)"},
      {good + " sha1-xyz",
       "integrity check failed: tarball hash does not match registry "
       "(expected " +
           digest.substr(0, 16) + "...)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.integrity);
    auto r = verifyIntegrity(data, c.integrity);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().what();
    } else {
      // Has to stop the test on failure, because the next line reads the error, which an accepted
      // result does not have.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().what(), c.want);
    }
  }
}

TEST(Upgrade, ExtractBinaryFromTarball) {
  TempDir dir;
  const fs::path root = dir.path() / "pkg";
  dir.Write("pkg/package/package.json", "{}");
  dir.Write("pkg/package/bin/kestal", "first binary", fs::perms(0755));
  // The two candidates differ in content, so the extracted text tells which of them was taken.
  dir.Write("pkg/other/kestal", "second binary");
  // Shares only the beginning of the name, so a prefix comparison would wrongly accept it.
  dir.Write("pkg/package/kestal-extra", "not it");
  // A directory and a link both named "kestal", for the case in which neither may count as the
  // executable. The link points to a real executable, so following it would give "first binary"
  // instead of an error.
  fs::create_directories(root / "dir/kestal");
  fs::create_directories(root / "link");
  fs::create_symlink("../package/bin/kestal", root / "link/kestal");

  // The members are named one by one because their order matters: with "other/kestal" listed
  // before "package/bin/kestal", the expected result is "second binary".
  const auto tgz = [&](std::vector<std::string> members) {
    return testing::MakeTarGz(root, members);
  };
  // Exactly one of want_data and want_error is filled in each row, and an empty want_error selects
  // the success branch. The plain text row fails when the reader is opened, hence its "decompress:
  // " prefix.
  const struct {
    const char* name;
    std::string archive;
    std::string want_data;
    std::string want_error;
  } cases[] = {
      {"nested under package/bin",
       tgz({"package", "package/package.json", "package/kestal-extra", "package/bin",
            "package/bin/kestal", "other", "other/kestal"}),
       "first binary", ""},
      {"the first regular file wins", tgz({"other", "other/kestal", "package/bin/kestal"}),
       "second binary", ""},
      {"directories and links do not count",
       tgz({"dir", "dir/kestal", "link", "link/kestal", "package/kestal-extra"}), "",
       "binary \"kestal\" not found in tarball"},
      {"not gzip", "plain text", "", "decompress: gzip: invalid header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = extractBinaryFromTarball(c.archive, "kestal");
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().what();
      EXPECT_EQ(*got, c.want_data);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().what(), c.want_error);
    }
  }
  // A cut-off archive is a reading error, not a missing binary.
  std::string whole = tgz({"package", "package/package.json", "package/bin/kestal"});
  // Half of the file still begins with a valid gzip header, so the message is about truncation and
  // not about the header as in the plain text case.
  auto cut = extractBinaryFromTarball(whole.substr(0, whole.size() / 2), "kestal");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().what(), "decompress: truncated gzip input");
}

TEST(Upgrade, ResolveInstallDir) {
  TempDir dir;
  // The path contains node_modules/@kestal-network, which is what marks it as belonging to npm.
  const fs::path npm_exe =
      dir.Write("lib/node_modules/@kestal-network/cli-linux-x64/bin/kestal", "x", fs::perms(0755));
  const fs::path plain_exe = dir.Write("opt/kestal/kestal", "x", fs::perms(0755));
  fs::create_directories(dir.path() / "lib/node_modules/@kestal-network/cli/bin");
  // This link lies inside the npm tree but leads to the plain executable, and into_npm below does
  // the reverse. Together they show that the link's destination decides, not the place where the
  // link stands.
  const fs::path linked = dir.path() / "lib/node_modules/@kestal-network/cli/bin/kestal";
  fs::create_symlink(plain_exe, linked);
  const fs::path into_npm = dir.path() / "usr-bin-kestal";
  fs::create_symlink(npm_exe, into_npm);
  const std::string npm_msg =
      "this binary was installed via npm\nPlease upgrade using npm instead:\n"
      "  npm i -g @kestal-network/cli@latest";

  // The first row pairs a directory that does not exist with an npm executable, so it shows both
  // that the variable is taken unchecked and that the npm refusal is skipped. "vanished
  // executable" supplies a path that cannot be resolved, which must lead to the home directory
  // just like an unknown one.
  const struct {
    const char* name;
    std::string install_dir;
    Expected<fs::path> executable;
    fs::path home;
    std::string want_dir;
    std::string want_error;
  } cases[] = {
      {"variable wins, unchecked", "/no/such/dir", npm_exe, "/home/u", "/no/such/dir", ""},
      {"executable's directory", "", plain_exe, "/home/u", plain_exe.parent_path(), ""},
      {"links are resolved first", "", linked, "/home/u", plain_exe.parent_path(), ""},
      {"npm-managed", "", npm_exe, "/home/u", "", npm_msg},
      {"a link into npm", "", into_npm, "/home/u", "", npm_msg},
      {"unknown executable", "", Fail("nope"), "/home/u", "/home/u/.kestal/bin", ""},
      {"vanished executable", "", dir.path() / "gone", "/home/u", "/home/u/.kestal/bin", ""},
      {"no home", "", Fail("nope"), "", "",
       "could not determine install directory: $HOME is not defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so no setting is carried over from the row before.
    EnvFixture f;
    f.env.install_dir = c.install_dir;
    f.env.executable = c.executable;
    f.env.home = c.home;
    auto got = resolveInstallDir(f.env);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().what();
      EXPECT_EQ(got->string(), c.want_dir);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().what(), c.want_error);
    }
  }
  EXPECT_TRUE(isNpmManagedPath("/usr/lib/node_modules/@kestal-network/cli/bin/kestal"));
  // An unscoped package named "kestal" is not ours: node_modules alone is not enough, the scope
  // has to follow it directly.
  EXPECT_FALSE(isNpmManagedPath("/usr/lib/node_modules/kestal/bin/kestal"));
}

TEST(Upgrade, InstallBinaryCreatesDirectoryAndRenames) {
  TempDir dir;
  EnvFixture f;
  // Neither "new" nor "new/bin" exists yet, so the installation has to create both levels.
  f.env.install_dir = (dir.path() / "new/bin").string();
  ASSERT_TRUE(installBinary(f.env, "v1").has_value());
  const fs::path target = dir.path() / "new/bin/kestal";
  EXPECT_EQ(f.out.str(), "Installed to " + target.string() + "\n");
  EXPECT_EQ(dir.Read("new/bin/kestal"), "v1");
  // Holds under any umask, because the mode is set again after the file is created.
  EXPECT_EQ(ModeOf(target), 0755u);
  EXPECT_EQ(ModeOf(dir.path() / "new/bin"), 0755u);

  // Replacing: a stale temporary file (even a 0644 one) does not leak its mode.
  dir.Write("new/bin/kestal.tmp", "stale", fs::perms(0644));
  // The leftover has to be removed first, since the exclusive open would fail on an existing file.
  // The 0755 expected below shows that its 0644 is gone as well.
  ASSERT_TRUE(installBinary(f.env, "v2").has_value());
  EXPECT_EQ(dir.Read("new/bin/kestal"), "v2");
  EXPECT_EQ(ModeOf(target), 0755u);
  // The rename consumes the temporary name, so nothing is left beside the target.
  EXPECT_FALSE(fs::exists(dir.path() / "new/bin/kestal.tmp"));
}

TEST(Upgrade, FailedRenameLeavesNoTemporaryFile) {
  TempDir dir;
  // A directory with a file in it cannot be replaced by renaming a regular file over it, so
  // writing the temporary file succeeds and only the last step fails.
  dir.Write("bin/kestal/occupied", "a directory stands where the binary goes");
  EnvFixture f;
  f.env.install_dir = (dir.path() / "bin").string();
  auto r = installBinary(f.env, "v2");
  ASSERT_FALSE(r.has_value());
  // Only the beginning is compared, because the text after the last colon comes from the operating
  // system.
  EXPECT_TRUE(r.error().what().starts_with("replace binary: rename " +
                                           (dir.path() / "bin/kestal.tmp").string() + " " +
                                           (dir.path() / "bin/kestal").string() + ": "))
      << r.error().what();
  EXPECT_FALSE(fs::exists(dir.path() / "bin/kestal.tmp"));
  // The "Installed to" line is printed after the rename, so a failed one must leave the output
  // empty.
  EXPECT_EQ(f.out.str(), "");

  // Here the source itself is missing; the cleanup then has nothing to remove, and the rename
  // error is still reported.
  auto direct = replaceBinary(dir.path() / "missing.tmp", dir.path() / "x");
  EXPECT_FALSE(direct.has_value());
}

TEST(Upgrade, DownloadLimitsAndNoEnvironmentProxy) {
  testing::RecordingTransport http("tgz");
  auto body = downloadTarball(http, "https://cdn.example/p.tgz");
  ASSERT_TRUE(body.has_value());
  // Stops the test before the first element is read if no request was recorded.
  ASSERT_EQ(http.requests.size(), 1u);
  const auto& req = http.requests[0];
  EXPECT_EQ(req.url, "https://cdn.example/p.tgz");
  // downloadTarball leaves this field alone, so 0 is the default of the request type; the metadata
  // requests set it.
  EXPECT_EQ(req.timeout.count(), 0) << "no overall limit";
  EXPECT_EQ(req.connect_timeout, std::chrono::seconds(20));
  EXPECT_EQ(req.header_timeout, std::chrono::seconds(20));
  // The setting must be switched off explicitly by downloadTarball, so this guards that one line.
  EXPECT_FALSE(req.proxy_from_env);
}

// The whole command against a fake registry serving a real archive.
class UpgradeCommandTest : public ::testing::Test {
 protected:
  // The archive is packed from a real file, so extraction must return exactly that script. The
  // "install" directory is only named here, not created, which lets a test tell whether anything
  // was installed.
  UpgradeCommandTest() {
    dir_.Write("pkg/package/bin/kestal", "#!/bin/sh\necho new\n", fs::perms(0755));
    archive_ =
        testing::MakeTarGz(dir_.path() / "pkg", {"package", "package/bin", "package/bin/kestal"});
    f_.env.registry = server_.url();
    f_.env.install_dir = (dir_.path() / "install").string();
  }
  // Only the latest answer follows the first argument; the metadata and archive routes are fixed
  // at 1.0.11. Another version can be served only when the command is expected to stop before
  // asking for them.
  void Serve(const std::string& latest, const std::string& integrity,
             const std::string& tarball_path = "/tarballs/cli-linux-x64-1.0.11.tgz") {
    server_.Route("GET", "/@kestal-network/cli/latest",
                  FakeResponse{200, R"({"version":")" + latest + R"("})"});
    // An empty tarball_path gives an empty URL in the metadata instead of the bare server address,
    // which would count as present.
    server_.Route("GET", "/@kestal-network/cli-linux-x64/1.0.11",
                  FakeResponse{200, R"({"version":"1.0.11","dist":{"tarball":")" +
                                        (tarball_path.empty() ? "" : server_.url() + tarball_path) +
                                        R"(","integrity":")" + integrity + R"("}})"});
    server_.Route("GET", "/tarballs/cli-linux-x64-1.0.11.tgz",
                  FakeResponse{200, archive_, "application/octet-stream"});
  }
  fs::path Installed() const { return dir_.path() / "install/kestal"; }

  TempDir dir_;
  std::string archive_;
  testing::FakeServer server_;
  EnvFixture f_;
};

TEST_F(UpgradeCommandTest, InstallsTheLatestRelease) {
  // The leading "v" is on purpose: the metadata route has none, so the request finds it only if
  // the version was stripped first. The expected output shows the stripped form too.
  Serve("v1.0.11", Sri(archive_));
  ASSERT_TRUE(runUpgrade(f_.env, "1.0.10").has_value());
  EXPECT_EQ(f_.out.str(),
            "Current version: 1.0.10\n"
            "New version available: 1.0.11 (current: 1.0.10)\n"
            "Downloading...\n"
            "Installed to " +
                Installed().string() +
                "\n"
                "Successfully upgraded to 1.0.11\n");
  // The content proves that the file came out of the archive and that the archive itself was not
  // installed.
  EXPECT_EQ(dir_.Read("install/kestal"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(ModeOf(Installed()), 0755u);
  EXPECT_EQ(server_.requests("/tarballs/cli-linux-x64-1.0.11.tgz").size(), 1u);
}

TEST_F(UpgradeCommandTest, DevelopmentBuildAlwaysDownloads) {
  Serve("1.0.11", Sri(archive_));
  // "dev" equals no served version, so the upgrade goes ahead, with the development messages in
  // place of the "New version available" and "Downloading..." lines.
  ASSERT_TRUE(runUpgrade(f_.env, "dev").has_value());
  EXPECT_EQ(f_.out.str(),
            "Current version: dev\n"
            "Latest release: 1.0.11\n"
            "You are running a development build. Upgrading to the latest release...\n"
            "Installed to " +
                Installed().string() +
                "\n"
                "Successfully upgraded to 1.0.11\n");
}

TEST_F(UpgradeCommandTest, AlreadyUpToDate) {
  Serve("1.0.10", Sri(archive_));
  // The "v" is now on the running side and missing in the registry's answer. Both are stripped
  // before they are compared, while the first output line still shows the version as it was passed
  // in.
  ASSERT_TRUE(runUpgrade(f_.env, "v1.0.10").has_value());
  EXPECT_EQ(f_.out.str(), "Current version: v1.0.10\nAlready up to date.\n");
  // The one request is the query for the latest version; neither metadata nor an archive may be
  // fetched.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(UpgradeCommandTest, FailuresWriteNothing) {
  // Each row breaks one step of an otherwise working upgrade, roughly in the order in which the
  // steps run. The prefixes in the expected text show how far it got: "could not check for
  // updates" comes before the version comparison, "upgrade failed" after it.
  const struct {
    const char* name;
    std::function<void(testing::FakeServer&)> setup;
    std::string platform;
    std::string want;
  } cases[] = {
      {"latest unavailable",
       [](auto& s) {
         s.Route("GET", "/@kestal-network/cli/latest", FakeResponse{503, "{}"});
       },
       "linux/amd64", "could not check for updates: npm registry returned 503"},
      {"unsupported platform", nullptr, "windows/arm64",
       "upgrade failed: in-CLI upgrade is not available for windows/arm64\n"
       "Please update using the install script:\n"
       "  curl -fsSL https://get.example/install.sh | bash"},
      {"no such version",
       [](auto& s) {
         s.Route("GET", "/@kestal-network/cli-linux-x64/1.0.11", FakeResponse{404, "{}"});
       },
       "linux/amd64",
       "upgrade failed: fetch package metadata: npm registry returned 404 for "
       "@kestal-network/cli-linux-x64@1.0.11"},
      {"bad metadata",
       [](auto& s) {
         // The JSON is cut off after the colon. The expected text stops at "metadata: ", so the
         // parser's own wording stays out of the test.
         s.Route("GET", "/@kestal-network/cli-linux-x64/1.0.11", FakeResponse{200, "{\"dist\":"});
       },
       "linux/amd64", "upgrade failed: fetch package metadata: parse platform package metadata: "},
      {"download refused",
       [](auto& s) {
         s.Route("GET", "/tarballs/cli-linux-x64-1.0.11.tgz", FakeResponse{500, "oops"});
       },
       "linux/amd64", "upgrade failed: download returned 500"},
      {"tampered archive",
       [](auto& s) {
         // The metadata keeps the hash of the real archive, so the replaced bytes must be stopped
         // by the integrity check before anything tries to unpack them.
         s.Route("GET", "/tarballs/cli-linux-x64-1.0.11.tgz",
                 FakeResponse{200, "evil", "application/octet-stream"});
       },
       "linux/amd64", "upgrade failed: integrity check failed: tarball hash does not match"},
      {"another algorithm",
       [](auto& s) {
         // The URL stays valid so that the download succeeds and the algorithm is what fails. The
         // document has no version field, which the decoder accepts.
         s.Route("GET", "/@kestal-network/cli-linux-x64/1.0.11",
                 FakeResponse{200, R"({"dist":{"tarball":")" + s.url() +
                                       "/tarballs/cli-linux-x64-1.0.11.tgz" +
                                       R"(","integrity":"sha1-x"}})"});
       },
       "linux/amd64",
       "upgrade failed: integrity check failed: unsupported algorithm \"sha1\" (expected sha512)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so a route broken by one row does not affect the next.
    testing::FakeServer server;
    EnvFixture f;
    f.env.registry = server.url();
    f.env.install_dir = (dir_.path() / "install").string();
    f.env.platform = c.platform;
    const std::string integrity = Sri(archive_);
    // The working routes come first and setup then registers a broken one for the same path, so
    // the order matters: the later registration has to win.
    server.Route("GET", "/@kestal-network/cli/latest",
                 FakeResponse{200, R"({"version":"1.0.11"})"});
    server.Route("GET", "/@kestal-network/cli-linux-x64/1.0.11",
                 FakeResponse{200, R"({"dist":{"tarball":")" + server.url() +
                                       R"(/tarballs/cli-linux-x64-1.0.11.tgz","integrity":")" +
                                       integrity + R"("}})"});
    server.Route("GET", "/tarballs/cli-linux-x64-1.0.11.tgz",
                 FakeResponse{200, archive_, "application/octet-stream"});
    // Empty for the unsupported platform, where the platform string alone causes the failure.
    if (c.setup) {
      c.setup(server);
    }
    auto r = runUpgrade(f.env, "1.0.10");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().what().starts_with(c.want)) << r.error().what();
    // Even the directory must be absent, because it is created only after the archive has been
    // checked and unpacked. All rows share this path, so something left by one row would also fail
    // those after it.
    EXPECT_FALSE(fs::exists(dir_.path() / "install")) << "nothing is written on failure";
  }
}

TEST_F(UpgradeCommandTest, MissingTarballUrl) {
  // The integrity string is valid, so the missing URL is the only reason to fail, and the message
  // names both package and version.
  Serve("1.0.11", Sri(archive_), "");
  auto r = runUpgrade(f_.env, "1.0.10");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(),
            "upgrade failed: registry did not provide a tarball URL for "
            "@kestal-network/cli-linux-x64@1.0.11");
}

}  // namespace
}  // namespace kestal::selfupdate
