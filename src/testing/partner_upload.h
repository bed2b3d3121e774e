// What every hosting-adapter test starts from: a project's web/ folder in a temporary
// directory, a fake partner API on loopback and the partner's API token.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "identity/credentials.h"
#include "testing/fake_server.h"
#include "testing/temp_dir.h"
#include "testing/test_context.h"

namespace kestal::testing {

class PartnerUploadTest : public ::testing::Test {
 protected:
  /// `project` names the folder that holds web/ (the adapters derive the site name from it).
  PartnerUploadTest(const std::string& project, const std::string& provider,
                    const std::string& token);

  /// Writes a file below web/, creating its folders.
  void Write(const std::string& rel, const std::string& content) const;
  /// The requests the fake API received, as "METHOD target".
  [[nodiscard]] std::vector<std::string> Calls() const { return api_.calls(); }

  TempDir dir_;
  std::filesystem::path web_;
  FakeServer api_;
  TestContext tc_;
  std::optional<identity::auth::ProviderCredentials> creds_;
};

}  // namespace kestal::testing
