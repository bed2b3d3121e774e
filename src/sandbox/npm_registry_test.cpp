/*
 * Checks the registry end to end without a socket: small archives are packed in a temporary
 * directory, loaded with LoadNpmPackage and served through routes that the tests dispatch requests
 * to directly. Expected documents are written out whole and compared for equality, so an extra
 * field fails as surely as a missing one. The fixture's Serve has to run before a test uses the
 * loaded packages or the registry. The last test covers archives that cannot be loaded and a clash
 * of names when the sandbox's services are made.
 */
#include "sandbox/npm_registry.h"

#include <gtest/gtest.h>

#include "sandbox/sandbox.h"
#include "support/hash.h"
#include "support/json.h"
#include "testing/tarball.h"
#include "testing/temp_dir.h"

namespace kestal::sandbox {
namespace {

// Only a text prefix for the expected tarball addresses; the tests open no connection to it.
constexpr const char* kOrigin = "http://127.0.0.1:5";
constexpr const char* kScript = "#!/bin/sh\necho kestal\n";
// Lists several types with quality values, so the registry has to find the abbreviated type inside
// a longer header.
constexpr const char* kCorgi =
    "application/vnd.npm.install-v1+json; q=1.0, application/json; q=0.8, */*";

// Mixes fields the abbreviated document keeps, such as "bin", with ones it must drop:
// "description", "scripts" and "files". The "postinstall" entry is what must produce
// hasInstallScript; "test" alone would not.
constexpr const char* kCliManifest = R"({
  "name": "@kestal-network/cli",
  "version": "1.0.11",
  "description": "the CLI",
  "bin": {"kestal": "bin/kestal"},
  "scripts": {"postinstall": "node install.js", "test": "node --test"},
  "optionalDependencies": {"@kestal-network/cli-linux-x64": "1.0.11"},
  "files": ["bin/kestal", "install.js"]
})";
// "files" and "preferUnplugged" must be missing from the abbreviated document, and with no scripts
// there must be no hasInstallScript either.
constexpr const char* kPlatformManifest = R"({
  "name": "@kestal-network/cli-linux-x64",
  "version": "1.0.11",
  "os": ["linux"],
  "cpu": ["x64"],
  "files": ["bin/kestal"],
  "preferUnplugged": true
})";

class NpmRegistryTest : public ::testing::Test {
 protected:
  // An archive laid out as `npm pack` writes one: package.json and bin/kestal.
  std::filesystem::path Pack(const std::string& file, const std::string& package_json) {
    // The stage directory carries the archive's name, so packing several archives in one test does
    // not overwrite another's files.
    const std::filesystem::path stage = dir_.path() / ("stage-" + file);
    dir_.Write(stage / "package/package.json", package_json);
    dir_.Write(stage / "package/bin/kestal", kScript);
    return dir_.Write(file,
                      testing::MakeTarGz(stage, {"package/package.json", "package/bin/kestal"}));
  }

  NpmPackage Load(const std::string& file, const std::string& package_json) {
    auto package = LoadNpmPackage(Pack(file, package_json));
    // EXPECT is used because ASSERT cannot return from a function with a result. After a failure
    // the caller gets an empty package, and the error text is read only in that case.
    EXPECT_TRUE(package.has_value()) << package.error().what();
    return package.value_or(NpmPackage{});
  }

  // A registry serving the CLI and its linux-x64 package.
  Routes Serve() {
    cli_ = Load("cli.tgz", kCliManifest);
    platform_ = Load("platform.tgz", kPlatformManifest);
    // The route handlers capture a pointer to the registry, so it is kept in the fixture to
    // outlive the routes returned here. The fake clock gives it a fixed publication time.
    registry_ = std::make_unique<NpmRegistry>(ServiceDeps{nullptr, &clock_},
                                              std::vector<NpmPackage>{cli_, platform_});
    // Must come before the first request, as the origin is part of each tarball address.
    registry_->SetOrigin(kOrigin);
    Routes routes;
    registry_->AddRoutes(routes);
    return routes;
  }

  static Response Get(const Routes& routes, const std::string& path,
                      const std::string& accept = "application/json") {
    Request r;
    r.method = "GET";
    r.path = path;
    r.headers.emplace("accept", accept);
    return routes.Dispatch(r);
  }

  static nlohmann::json Body(const Response& response) {
    auto doc = support::ParseJson(response.body);
    EXPECT_TRUE(doc.has_value()) << response.body;
    return doc.value_or(nlohmann::json());
  }

  // Recomputes the digests from the archive bytes instead of taking them from the registry. The
  // file count is 2 because Pack writes two files; the unpacked size is copied from the package,
  // so a test has to check it separately.
  static nlohmann::json DistOf(const NpmPackage& package, const std::string& tarball) {
    return {{"integrity", "sha512-" + support::Base64Encode(support::Sha512(package.archive))},
            {"shasum", support::HexEncode(support::Sha1(package.archive))},
            {"tarball", std::string(kOrigin) + tarball},
            {"fileCount", 2},
            {"unpackedSize", package.unpacked_size}};
  }

  testing::TempDir dir_;
  // 15 December 2026 at 02:00 UTC, which the documents show as "2026-12-15T02:00:00Z".
  support::FakeClock clock_{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} +
                            std::chrono::hours{2}};
  NpmPackage cli_;
  NpmPackage platform_;
  std::unique_ptr<NpmRegistry> registry_;
};

TEST_F(NpmRegistryTest, InstallPackumentsGiveWhatNpmNeedsToInstallAndRunTheScripts) {
  const Routes routes = Serve();
  // Pins the unpacked size to the lengths of the two packed files, since DistOf takes that number
  // from the package under test.
  ASSERT_EQ(cli_.unpacked_size, std::string(kCliManifest).size() + std::string(kScript).size());

  const Response cli = Get(routes, "/@kestal-network/cli", kCorgi);
  EXPECT_EQ(cli.status, 200);
  EXPECT_EQ(cli.content_type, "application/vnd.npm.install-v1+json");
  nlohmann::json version = {
      {"name", "@kestal-network/cli"},
      {"version", "1.0.11"},
      {"optionalDependencies", {{"@kestal-network/cli-linux-x64", "1.0.11"}}},
      {"bin", {{"kestal", "bin/kestal"}}},
      {"dist", DistOf(cli_, "/@kestal-network/cli/-/cli-1.0.11.tgz")},
      // Without it npm never runs the postinstall script that puts the executable in place.
      {"hasInstallScript", true}};
  // Bodies are parsed into nlohmann::json, which sorts its keys, so the order of fields in the
  // answer is not tested.
  EXPECT_EQ(Body(cli), (nlohmann::json{{"name", "@kestal-network/cli"},
                                       {"modified", "2026-12-15T02:00:00Z"},
                                       {"dist-tags", {{"latest", "1.0.11"}}},
                                       {"versions", {{"1.0.11", version}}}}));

  // The platform package: its os and cpu let npm skip it elsewhere; it has no scripts.
  const nlohmann::json platform =
      Body(Get(routes, "/@kestal-network/cli-linux-x64", kCorgi))["versions"]["1.0.11"];
  EXPECT_EQ(platform, (nlohmann::json{{"name", "@kestal-network/cli-linux-x64"},
                                      {"version", "1.0.11"},
                                      {"cpu", {"x64"}},
                                      {"os", {"linux"}},
                                      {"dist", DistOf(platform_,
                                                      "/@kestal-network/cli-linux-x64/-/"
                                                      "cli-linux-x64-1.0.11.tgz")}}));
}

TEST_F(NpmRegistryTest, FullDocumentsVersionsAndArchives) {
  const Routes routes = Serve();
  // The full document keeps the entire manifest, so the expectation starts from it and adds just
  // the two derived fields.
  nlohmann::json version = support::ParseJson(kCliManifest).value();
  version["_id"] = "@kestal-network/cli@1.0.11";
  version["dist"] = DistOf(cli_, "/@kestal-network/cli/-/cli-1.0.11.tgz");

  // Get's default Accept header lacks the abbreviated type, which selects the full packument.
  const nlohmann::json packument = Body(Get(routes, "/@kestal-network/cli"));
  EXPECT_EQ(packument, (nlohmann::json{{"_id", "@kestal-network/cli"},
                                       {"name", "@kestal-network/cli"},
                                       {"description", "the CLI"},
                                       {"dist-tags", {{"latest", "1.0.11"}}},
                                       {"versions", {{"1.0.11", version}}},
                                       {"time",
                                        {{"created", "2026-12-15T02:00:00Z"},
                                         {"modified", "2026-12-15T02:00:00Z"},
                                         {"1.0.11", "2026-12-15T02:00:00Z"}}}}));
  // The update notice asks for the "latest" tag, `kestal upgrade` for the exact version.
  EXPECT_EQ(Body(Get(routes, "/@kestal-network/cli/latest")), version);
  EXPECT_EQ(Body(Get(routes, "/@kestal-network/cli/1.0.11")), version);

  const Response download =
      Get(routes, "/@kestal-network/cli-linux-x64/-/cli-linux-x64-1.0.11.tgz");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, platform_.archive);

  // Near misses for each route: a version that is not served, unknown scopes and names, an archive
  // of the wrong version, and one package's archive requested under another's name.
  for (const char* unknown : {"/@kestal-network/cli-linux-x64/1.0.10", "/@other/pkg/latest",
                              "/@other/pkg", "/@kestal-network/cli-linux-arm64",
                              "/@kestal-network/cli-linux-x64/-/cli-linux-x64-1.0.10.tgz",
                              "/@kestal-network/cli/-/cli-linux-x64-1.0.11.tgz"}) {
    EXPECT_EQ(Get(routes, unknown).status, 404) << unknown;
  }
}

TEST_F(NpmRegistryTest, RefusesArchivesItCannotPublish) {
  // Packs a regular file but no manifest, so the archive itself is readable and only the manifest
  // check can fail.
  dir_.Write("stage/package/bin/kestal", "x");
  const auto bare =
      dir_.Write("bare.tgz", testing::MakeTarGz(dir_.path() / "stage", {"package/bin/kestal"}));
  struct Case {
    std::string name;
    std::filesystem::path tarball;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no manifest", bare, "no package/package.json in the archive"},
      {"no version", Pack("nov.tgz", R"({"name":"@kestal-network/cli"})"),
       "has no name and version"},
      {"not an object", Pack("arr.tgz", "[]"), "has no name and version"},
  };
  // The error is searched for a fragment because the full message can also contain the temporary
  // path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto package = LoadNpmPackage(c.tarball);
    ASSERT_FALSE(package.has_value());
    EXPECT_NE(package.error().what().find(c.error), std::string::npos) << package.error().what();
  }

  // Two archives of one name: the sandbox refuses to start rather than pick one.
  SandboxOptions options;
  // The two files differ in name only; the clash is in the package name inside their manifests.
  options.package_tarballs = {Pack("a.tgz", kPlatformManifest), Pack("b.tgz", kPlatformManifest)};
  StateDir state(dir_.path(), clock_);
  auto services = MakeServices(options, state);
  ASSERT_FALSE(services.has_value());
  EXPECT_NE(services.error().what().find("two archives of @kestal-network/cli-linux-x64"),
            std::string::npos)
      << services.error().what();
}

}  // namespace
}  // namespace kestal::sandbox
