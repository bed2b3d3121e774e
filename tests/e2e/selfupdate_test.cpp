// The update notice and `kestal upgrade` end to end, against a fake npm registry that
// serves the npm platform package built by `make package`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>

#include "harness.h"
#include "selfupdate/upgrade.h"
#include "support/fs.h"
#include "support/hash.h"
#include "support/rfc3339.h"
#include "testing/fake_server.h"
#include "testing/tarball.h"

namespace kestal::e2e {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;

// Tests compare this with the whole of stderr, including the blank line that sets the notice apart
// from the command's output.
constexpr const char* kNotice =
    "\nA new version of kestal is available: 1.0.10 \u2192 1.0.11\n"
    "Run `kestal upgrade` to update.\n";
// Used in the release metadata as well as in the route, so the download URL leads back to the fake
// registry. It is only a path and stays the same on other platforms.
constexpr const char* kTarballPath = "/tarballs/cli-linux-x64-1.0.11.tgz";

// Keeps the fake registry and runs the CLI against it. Tests change what the registry serves
// through its routes and read its recorded requests to see whether it was asked.
class SelfUpdateTest : public E2ETest {
 protected:
  // The package `make package` produced; without npm, the same layout packed with tar.
  std::string PlatformPackage() const {
#ifdef KESTAL_NPM_PACKAGE_TGZ
    auto packed = support::ReadFile(KESTAL_NPM_PACKAGE_TGZ, support::kNoSizeLimit);
    EXPECT_TRUE(packed.has_value()) << packed.error().what();
    // A package that cannot be read gives an empty string after the reported failure; the first
    // test stops on that.
    return packed.value_or("");
#else
    std::cerr << "npm was not found at build time: serving a tar-built package instead\n";
    const testing::TempDir stage;
    fs::create_directories(stage.path() / "pkg/package/bin");
    // The packaged program is the build under test, so it still reports 1.0.10 after being
    // installed as 1.0.11.
    fs::copy_file(KestalBinary(), stage.path() / "pkg/package/bin/kestal");
    stage.Write("pkg/package/package.json", R"({"name":"@kestal-network/cli-linux-x64"})");
    // Paths are relative to pkg, so every entry begins with "package", the top directory of npm
    // archives.
    return testing::MakeTarGz(stage.path() / "pkg", {"package", "package/package.json",
                                                     "package/bin", "package/bin/kestal"});
#endif
  }

  // A registry whose latest release is 1.0.11, packaged as `archive`.
  void ServeRelease(const std::string& archive) {
    registry_.Route("GET", "/@kestal-network/cli/latest",
                    FakeResponse{200, R"({"version":"1.0.11"})"});
    // The name depends on the machine running the test. The result is dereferenced without a
    // check, so this machine must be one that has a package.
    const std::string package = *selfupdate::platformPackage(selfupdate::RunningPlatform(), "");
    // The integrity value is "sha512-" followed by the base64 form of the raw digest. It is
    // computed from the archive served below, so the two match until a test replaces one of them.
    registry_.Route(
        "GET", "/" + package + "/1.0.11",
        FakeResponse{200, R"({"name":")" + package + R"(","version":"1.0.11","dist":{"tarball":")" +
                              registry_.url() + kTarballPath + R"(","integrity":"sha512-)" +
                              support::Base64Encode(support::Sha512(archive)) + R"("}})"});
    registry_.Route("GET", kTarballPath, FakeResponse{200, archive, "application/octet-stream"});
  }

  Outcome RunWithRegistry(std::vector<std::string> args,
                          std::map<std::string, std::string> env = {},
                          fs::path program = {}) const {
    // Set after the caller's variables arrive, so it replaces any registry URL among them.
    env["KESTAL_NPM_REGISTRY_URL"] = registry_.url();
    Invocation inv{std::move(args), std::move(env)};
    // An empty path is the same as leaving program unset.
    inv.program = std::move(program);
    return Run(inv);
  }

  testing::FakeServer registry_;
};

TEST_F(SelfUpdateTest, UpgradeInstallsThePackedRelease) {
  const std::string archive = PlatformPackage();
  ASSERT_FALSE(archive.empty());
  ServeRelease(archive);
  // The directory does not exist yet; the upgrade has to create it.
  const fs::path dir = home_.path() / "tools/bin";
  const Outcome o = RunWithRegistry({"upgrade"}, {{"KESTAL_INSTALL_DIR", dir.string()}});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "Current version: 1.0.10\n"
            "New version available: 1.0.11 (current: 1.0.10)\n"
            "Downloading...\n"
            "Installed to " +
                (dir / "kestal").string() +
                "\n"
                "Successfully upgraded to 1.0.11\n");
  EXPECT_EQ(o.err, "") << "no update notice after upgrade";
  // No kestal.tmp may stay behind next to the installed program.
  EXPECT_FALSE(fs::exists(dir / "kestal.tmp"));

  // The installed executable is the packed build, and it runs.
  Invocation installed{{"version"}};
  installed.program = dir / "kestal";
  const Outcome v = Run(installed);
  EXPECT_EQ(v.status, 0) << v.err;
  // The registry called the release 1.0.11, but the packed program is this build and prints its
  // own version.
  EXPECT_EQ(v.out, "1.0.10\n");
}

TEST_F(SelfUpdateTest, UpgradeReplacesTheRunningExecutableInPlace) {
  const std::string archive = PlatformPackage();
  ServeRelease(archive);
  const fs::path self = home_.path() / "opt/kestal";
  fs::create_directories(self.parent_path());
  // The upgrade overwrites the executable it runs from when no install directory is given, so the
  // test runs a copy and leaves the build's own file alone.
  fs::copy_file(KestalBinary(), self);
  const Outcome o = RunWithRegistry({"upgrade"}, {}, self);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("Installed to " + self.string() + "\n"), std::string::npos) << o.out;
  // The old and new programs may print the same version, so the file is compared byte by byte with
  // the one in the archive.
  EXPECT_EQ(*support::ReadFile(self, support::kNoSizeLimit),
            *selfupdate::extractBinaryFromTarball(archive, "kestal"));
}

TEST_F(SelfUpdateTest, NpmInstallRefusesToReplaceItself) {
  ServeRelease(PlatformPackage());
  const fs::path npm_copy =
      home_.path() / "lib/node_modules/@kestal-network/cli-linux-x64/bin/kestal";
  // What marks this copy as npm's is its place below node_modules; its bytes are those of the
  // normal build.
  fs::create_directories(npm_copy.parent_path());
  fs::copy_file(KestalBinary(), npm_copy);
  // Kept to show afterwards that the refused upgrade did not touch the file.
  const std::string before = *support::ReadFile(npm_copy, support::kNoSizeLimit);
  const Outcome o = RunWithRegistry({"upgrade"}, {}, npm_copy);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "Error: upgrade failed: this binary was installed via npm\n"
            "Please upgrade using npm instead:\n"
            "  npm i -g @kestal-network/cli@latest\n");
  EXPECT_EQ(*support::ReadFile(npm_copy, support::kNoSizeLimit), before);
  EXPECT_FALSE(fs::exists(npm_copy.parent_path() / "kestal.tmp"));
}

TEST_F(SelfUpdateTest, TamperedArchiveIsRejectedBeforeAnythingIsWritten) {
  ServeRelease(PlatformPackage());
  // Replaces only the download. The metadata still carries the digest of the real archive, so the
  // two no longer agree.
  registry_.Route("GET", kTarballPath, FakeResponse{200, "tampered", "application/octet-stream"});
  const fs::path dir = home_.path() / "tools/bin";
  const Outcome o = RunWithRegistry({"upgrade"}, {{"KESTAL_INSTALL_DIR", dir.string()}});
  EXPECT_EQ(o.status, 1);
  // Only the beginning is compared, because the digest that follows changes with each build.
  EXPECT_TRUE(o.err.starts_with(
      "Error: upgrade failed: integrity check failed: tarball hash does not match registry "
      "(expected "))
      << o.err;
  // The install directory is still absent, so the digest was checked before anything was created
  // on disk.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(SelfUpdateTest, NoticeAfterSuccessfulCommandsOnly) {
  registry_.Route("GET", "/@kestal-network/cli/latest",
                  FakeResponse{200, R"({"version":"1.0.11"})"});
  // The check runs beside the command and is waited for only briefly at its end, so on a
  // busy machine a quick command may finish first: it then leaves no trace and the next
  // run asks again.
  Outcome ok;
  // The state file marks the run whose check finished in time. The loop ends there, so ok holds
  // that run's output. If 20 runs all miss it, the comparison with kNotice fails.
  for (int run = 0; run < 20 && !fs::exists(home_.path() / ".kestal/update-check.json"); ++run) {
    ok = RunWithRegistry({"version"});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "1.0.10\n");
  }
  EXPECT_EQ(ok.err, kNotice);
  const std::string state = home_.Read(".kestal/update-check.json");
  // The timestamp between these two parts varies, so only the beginning and the end are compared.
  EXPECT_TRUE(state.starts_with(R"({"last_check":")")) << state;
  EXPECT_TRUE(state.ends_with(R"(","latest_version":"1.0.11"})")) << state;

  // The cached answer serves the next run without a request.
  const size_t asked = registry_.requests().size();
  const Outcome again = RunWithRegistry({"version"});
  EXPECT_EQ(again.err, kNotice);
  // An unchanged count means the notice came from the state file.
  EXPECT_EQ(registry_.requests().size(), asked);

  // The cached answer still names a newer version, so the notice could be shown here; it is
  // missing because the command failed.
  const Outcome failed = RunWithRegistry({"check", (work_.path() / "missing").string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err.find("A new version"), std::string::npos) << failed.err;
}

TEST_F(SelfUpdateTest, UnreachableRegistryIsSilentAndRestsAfterAFailure) {
  // The base environment points the registry at a closed port.
  const Outcome o = Run({"version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "1.0.10\n");
  EXPECT_EQ(o.err, "");
  // A refusal seen in time is recorded, and nothing else.
  const std::string state = home_.Read(".kestal/update-check.json");
  // The file may be missing when the command ended before the refusal was seen. If it was written,
  // it must hold the failure time and no version.
  EXPECT_TRUE(state.empty() || (state.starts_with(R"({"last_failed_check":")") &&
                                state.find("latest_version") == std::string::npos))
      << state;

  // After a failure no request is made for a while: a registry that would answer is not
  // asked.
  home_.Write(".kestal/update-check.json",
              R"({"last_failed_check":")" +
                  support::FormatRfc3339Nano(std::chrono::system_clock::now()) + R"("})");
  // The failure written just above has the current time, so this half does not depend on whether
  // the first run recorded one. The route gives the registry a newer version to offer, which would
  // produce a notice if it were asked.
  registry_.Route("GET", "/@kestal-network/cli/latest",
                  FakeResponse{200, R"({"version":"1.0.11"})"});
  const Outcome resting = RunWithRegistry({"version"});
  EXPECT_EQ(resting.err, "");
  EXPECT_TRUE(registry_.requests().empty());
}

}  // namespace
}  // namespace kestal::e2e
