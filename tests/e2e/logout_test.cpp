// logout as a user runs it: the active profile's keys, the legacy credential, the .env
// line and partner tokens.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace kestal::e2e {
namespace {

constexpr const char* kApiKey = "sk_live_0123456789abcdef";
const std::string kInstance = "https://agents.acme.test";

class LogoutTest : public E2ETest {
 protected:
  std::string Store() const { return home_.Read(".config/kestal/contexts.json"); }
};

// The steps build on each other: the partner logout near the end works on the credentials file the
// plain logout has already passed over.
TEST_F(LogoutTest, ForgetsKeysAndKeepsTheDeployment) {
  Outcome o = Run({"logout"});
  // Logging out with nothing stored is a success, not an error.
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Logged out.\n");

  home_.Write(".config/kestal/contexts.json",
              R"({"schema_version":3,"active":"acme","profiles":{"acme":{"base_url":")" +
                  kInstance +
                  R"(","enterprise":true,"product_name":"Acme Agents",)"
                  R"("default_org_id":"org_acme","orgs":{"org_acme":{"org_name":"Acme",)"
                  R"("api_key":")" +
                  kApiKey + R"(","key_id":"k","expires_at":"0001-01-01T00:00:00Z"}}}}})");
  work_.Write(".env", std::string("A=1\nKESTAL_API_KEY=") + kApiKey + "\n# KESTAL_API_KEY=x\n");
  home_.Write(".config/kestal/credentials.json",
              R"({"schema_version":3,"vercel":{"mint_method":"api_token","access_token":"v"},)"
              R"("netlify":{"mint_method":"api_token","access_token":"n"}})");
  // The surplus argument must change nothing.
  o = Run({"logout", "ignored"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Logged out.\n");
  // Only the live assignment goes; the commented line with the same name stays.
  EXPECT_EQ(work_.Read(".env"), "A=1\n# KESTAL_API_KEY=x\n");
  const std::string store = Store();
  EXPECT_EQ(store.find(kApiKey), std::string::npos);
  EXPECT_NE(store.find("\"base_url\": \"" + kInstance + "\""), std::string::npos);
  EXPECT_NE(store.find("\"product_name\": \"Acme Agents\""), std::string::npos);
  // The default organization goes along with its key, while the address and product name remain
  // for a later login.
  EXPECT_EQ(store.find("default_org_id"), std::string::npos);
  // The profile still exists, but without a key it counts as logged out.
  EXPECT_EQ(Run({"whoami"}).err, "Error: not logged in — run 'kestal login' first\n");

  o = Run({"logout", "--provider", "vercel"});
  EXPECT_EQ(o.out, "Logged out of Vercel\n");
  // Netlify's entry outlived both logouts. The keys come out sorted, so schema_version moves from
  // first to last.
  EXPECT_EQ(home_.Read(".config/kestal/credentials.json"),
            "{\n  \"netlify\": {\n    \"mint_method\": \"api_token\",\n"
            "    \"access_token\": \"n\"\n  },\n  \"schema_version\": 3\n}");
  EXPECT_EQ(Run({"logout", "--provider", "gitlab"}).err,
            "Error: unknown provider \"gitlab\" — must be one of: kestal, cloudflare, vercel, "
            "netlify\n");
}

TEST_F(LogoutTest, PartnerLogoutKeepsEntriesItDoesNotUnderstand) {
  // Month 13 and day 45 make no valid date, so this entry cannot be read as a proper expiry, yet
  // it must be kept as written.
  const std::string cloudflare =
      R"({"mint_method":"api_token","access_token":"cf-t","expires_at":"2025-13-45"})";
  const std::string netlify =
      R"({"mint_method":"api_token","access_token":"nl-t","refresh_token":"nl-r"})";
  home_.Write(".config/kestal/credentials.json",
              R"({"schema_version":3,"cloudflare":)" + cloudflare + R"(,"netlify":)" + netlify +
                  R"(,"vercel":{"mint_method":"api_token","access_token":"v"}})",
              std::filesystem::perms(0600));
  const Outcome o = Run({"logout", "--provider", "vercel"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Logged out of Vercel\n");
  const auto after = nlohmann::json::parse(home_.Read(".config/kestal/credentials.json"));
  // Comparing parsed values allows new spacing and key order but no lost or altered field.
  EXPECT_EQ(after["cloudflare"], nlohmann::json::parse(cloudflare));
  EXPECT_EQ(after["netlify"], nlohmann::json::parse(netlify));
  EXPECT_FALSE(after.contains("vercel"));
}

}  // namespace
}  // namespace kestal::e2e
