// Key names built from host names.
#include "identity/key_name.h"

#include <gtest/gtest.h>

namespace kestal::identity::auth {
namespace {

// The invalid bytes \xff\xfe give "--", which collapses and is trimmed to nothing, hence the
// default. In the last case three multi-byte characters in a row give one dash each, and "---"
// ends as "-".
TEST(BuildApiKeyName, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"janes-laptop.local", "cli-janes-laptop"},
      {"  my host ", "cli-my-host"},
      {"Zo\xc3\xab's PC", "cli-Zo-s-PC"},
      {"---", "cli-default"},
      {".local", "cli-default"},
      {"", "cli-default"},
      {"a--b__c", "cli-a-b__c"},
      {"build.example.com", "cli-build.example.com"},
      {"-.x.-", "cli-x"},
      {"\xff\xfe", "cli-default"},
      {"caf\xc3\xa9\xe2\x80\x94\xf0\x9f\x99\x82z", "cli-caf-z"},
  };
  for (const auto& [host, want] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(BuildApiKeyName(host), want);
  }
}

TEST(BuildApiKeyName, LongNamesAreCutTo255BytesWithoutTrailingDashOrDot) {
  const std::string name = BuildApiKeyName(std::string(300, 'a'));
  EXPECT_EQ(name.size(), 255u);
  EXPECT_EQ(name, "cli-" + std::string(251, 'a'));
  // A cut that lands on separators drops them.
  const std::string host = std::string(250, 'b') + "-.-.-" + std::string(40, 'c');
  const std::string cut = BuildApiKeyName(host);
  EXPECT_EQ(cut, "cli-" + std::string(250, 'b'));
}

}  // namespace
}  // namespace kestal::identity::auth
