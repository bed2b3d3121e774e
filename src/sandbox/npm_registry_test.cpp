#include "sandbox/npm_registry.h"

#include <gtest/gtest.h>

#include "support/hash.h"
#include "testing/tarball.h"
#include "testing/temp_dir.h"

namespace kestal::sandbox {
namespace {

class NpmRegistryTest : public ::testing::Test {
 protected:
  // A package like the one `make package` packs.
  std::filesystem::path Pack(const std::string& package_json) {
    dir_.Write("stage/package/package.json", package_json);
    dir_.Write("stage/package/bin/kestal", "#!/bin/sh\n");
    return dir_.Write("pkg.tgz", testing::MakeTarGz(dir_.path() / "stage", {"package/package.json",
                                                                            "package/bin/kestal"}));
  }

  static Response Get(const Routes& routes, const std::string& path) {
    Request r;
    r.method = "GET";
    r.path = path;
    return routes.Dispatch(r);
  }

  testing::TempDir dir_;
  support::FakeClock clock_{std::chrono::system_clock::now()};
};

TEST_F(NpmRegistryTest, ServesTheLatestReleaseItsMetadataAndTheArchive) {
  const auto tgz = Pack(R"({"name":"@kestal-network/cli-linux-x64","version":"1.0.10"})");
  auto package = LoadNpmPackage(tgz, "1.0.11");
  ASSERT_TRUE(package.has_value()) << package.error().what();
  EXPECT_EQ(package->name, "@kestal-network/cli-linux-x64");
  const std::string archive = package->archive;

  NpmRegistry npm(ServiceDeps{nullptr, &clock_}, std::move(*package));
  npm.SetOrigin("http://127.0.0.1:5");
  Routes routes;
  npm.AddRoutes(routes);

  EXPECT_EQ(Get(routes, "/@kestal-network/cli/latest").body,
            R"({"name":"@kestal-network/cli","version":"1.0.11"})");
  const std::string tarball =
      "http://127.0.0.1:5/@kestal-network/cli-linux-x64/-/cli-linux-x64-1.0.11.tgz";
  EXPECT_EQ(Get(routes, "/@kestal-network/cli-linux-x64/1.0.11").body,
            R"({"name":"@kestal-network/cli-linux-x64","version":"1.0.11","dist":{"tarball":")" +
                tarball + R"(","integrity":"sha512-)" +
                support::Base64Encode(support::Sha512(archive)) + R"("}})");
  const Response download = Get(routes, tarball.substr(std::string("http://127.0.0.1:5").size()));
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, archive);

  for (const char* unknown : {"/@kestal-network/cli-linux-x64/1.0.10", "/@other/pkg/latest",
                              "/@kestal-network/cli-linux-x64/-/cli-linux-x64-1.0.10.tgz"}) {
    EXPECT_EQ(Get(routes, unknown).status, 404) << unknown;
  }
}

TEST_F(NpmRegistryTest, RefusesAnArchiveWithoutAPackageManifest) {
  dir_.Write("stage/package/bin/kestal", "x");
  const auto tgz =
      dir_.Write("bad.tgz", testing::MakeTarGz(dir_.path() / "stage", {"package/bin/kestal"}));
  auto package = LoadNpmPackage(tgz, "");
  ASSERT_FALSE(package.has_value());
  EXPECT_NE(package.error().what().find("no package/package.json in the archive"),
            std::string::npos);
  EXPECT_EQ(
      LoadNpmPackage(Pack(R"({"name":"@kestal-network/cli-linux-x64","version":"2.0.0"})"), "")
          ->version,
      "2.0.0");
}

}  // namespace
}  // namespace kestal::sandbox
