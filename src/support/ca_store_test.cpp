// The certificate store HTTPS trusts: each distribution's layout, the two variables, none.
#include "support/ca_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kestal::support {
namespace {

// One system to imitate: what exists below a temporary root, the variables set there, and the
// store expected. Paths in want carry no root, because FindCaStore returns them as listed:
// /etc/ssl/cert.pem stays as it is although the file lies in the temporary folder.
struct Layout {
  const char* name;
  std::vector<std::string> files;    // created below the root
  std::vector<std::string> folders;  // created below the root
  std::map<std::string, std::string, std::less<>> env;
  CaStore want;
};

class CaStoreLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(CaStoreLayouts, PicksTheStoreTheSystemKeeps) {
  const Layout& layout = GetParam();
  testing::TempDir root;
  for (const std::string& file : layout.files) {
    // The content is a mere stub, as FindCaStore looks only at the type of a path and does not
    // open it.
    root.Write(std::filesystem::path(file).relative_path(), "-----BEGIN CERTIFICATE-----\n");
  }
  for (const std::string& folder : layout.folders) {
    // A folder that is already there is no error for create_directories.
    std::filesystem::create_directories(root.path() /
                                        std::filesystem::path(folder).relative_path());
  }
  const auto store = FindCaStore(MapEnv(layout.env), root.path());
  // Stops here on failure, since the next lines read through store.
  ASSERT_TRUE(store.has_value()) << store.error().what();
  EXPECT_EQ(store->file, layout.want.file);
  EXPECT_EQ(store->dir, layout.want.dir);
}

// Debian, Fedora and OpenSuse have a folder too, yet the expected dir is empty because a bundle
// was found. Fedora holds two bundles, and the one earlier in kBundles wins. /opt/corp/roots.pem,
// /a.pem and the folders named by SSL_CERT_DIR are not created: values from the variables are
// returned without a check that they exist.
INSTANTIATE_TEST_SUITE_P(
    Distributions, CaStoreLayouts,
    ::testing::Values(
        Layout{"Debian",
               {"/etc/ssl/certs/ca-certificates.crt"},
               {"/etc/ssl/certs"},
               {},
               {"/etc/ssl/certs/ca-certificates.crt", ""}},
        Layout{"Fedora",
               {"/etc/pki/tls/certs/ca-bundle.crt",
                "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
               {"/etc/ssl/certs"},
               {},
               {"/etc/pki/tls/certs/ca-bundle.crt", ""}},
        Layout{"OpenSuse",
               {"/etc/ssl/ca-bundle.pem"},
               {"/etc/ssl/certs"},
               {},
               {"/etc/ssl/ca-bundle.pem", ""}},
        Layout{"AlpineWithoutCaCertificates",
               {"/etc/ssl/cert.pem"},
               {},
               {},
               {"/etc/ssl/cert.pem", ""}},
        // A folder counts only when no bundle exists, and a folder is not a bundle.
        Layout{
            "FolderOnly", {}, {"/etc/ssl/certs", "/etc/ssl/cert.pem"}, {}, {"", "/etc/ssl/certs"}},
        Layout{"FileVariableWins",
               {"/etc/ssl/certs/ca-certificates.crt"},
               {},
               {{"SSL_CERT_FILE", "/opt/corp/roots.pem"}},
               {"/opt/corp/roots.pem", ""}},
        Layout{"DirVariableAddsToTheBundle",
               {"/etc/ssl/certs/ca-certificates.crt"},
               {},
               {{"SSL_CERT_DIR", "/opt/corp/certs"}},
               {"/etc/ssl/certs/ca-certificates.crt", "/opt/corp/certs"}},
        Layout{"VariablesOnAnEmptySystem",
               {},
               {},
               {{"SSL_CERT_FILE", "/a.pem"}, {"SSL_CERT_DIR", "/certs"}},
               {"/a.pem", "/certs"}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(CaStore, NoStoreIsAnErrorNamingBothVariables) {
  // The empty root hides the certificates of the machine that runs the test, which the default
  // root could find.
  testing::TempDir root;
  // Empty variables count as unset.
  const MapEnv env(std::map<std::string, std::string, std::less<>>{{"SSL_CERT_FILE", ""}});
  const auto store = FindCaStore(env, root.path());
  ASSERT_FALSE(store.has_value());
  const std::string message = store.error().what();
  // Only the two names are checked, so the rest of the message can be reworded.
  EXPECT_NE(message.find("SSL_CERT_FILE"), std::string::npos) << message;
  EXPECT_NE(message.find("SSL_CERT_DIR"), std::string::npos) << message;
}

}  // namespace
}  // namespace kestal::support
