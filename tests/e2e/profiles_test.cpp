// whoami and the profile commands as a user sees them, and how KESTAL_PROFILE from the
// environment or the project's .env selects the profile they act on.
#include <gtest/gtest.h>

#include <chrono>

#include "harness.h"
#include "support/strings.h"
#include "support/time.h"

namespace kestal::e2e {
namespace {

using namespace std::chrono_literals;

// Takes a signed offset, so a negative duration gives a moment already past. WhoamiReportsTimeLeft
// keeps the first 19 characters and adds a Z, so it relies on this text starting with the date and
// time in UTC, to the second.
std::string InFromNow(std::chrono::system_clock::duration d) {
  return support::FormatTime(support::Time::FromTimePoint(std::chrono::system_clock::now() + d));
}

// Builds one organization entry by joining strings without escaping, so a quote or backslash in an
// argument would break the JSON. The key is made from the name: "Acme" gives "sk_secret_Acme".
// That fixed prefix lets a test search the output for a leaked key of either profile.
std::string OrgKeyJson(const std::string& name, const std::string& key_id,
                       const std::string& expires) {
  return R"({"org_name":")" + name + R"(","api_key":"sk_secret_)" + name + R"(","key_id":")" +
         key_id + R"(","expires_at":")" + expires + R"("})";
}

class ProfileCommandsTest : public E2ETest {
 protected:
  // Mode 0600 lets only the owner read and write the file, as it holds API keys.
  void WriteStore(const std::string& content) const {
    home_.Write(".config/kestal/contexts.json", content, std::filesystem::perms(0600));
  }
  // Returns the raw text and not parsed JSON, so a comparison also notices a store that was saved
  // again with another layout.
  std::string ReadStore() const { return home_.Read(".config/kestal/contexts.json"); }
  // Saved active "kestal-network" (one org, no default) and "acme" (enterprise, default org).
  void WriteTwoProfiles(const std::string& acme_expires = "0001-01-01T00:00:00Z") const {
    // Only "acme" has a base_url, a key id and a default organization, so the two profiles show
    // both forms of the whoami and list output. The year 0001 time stands for a key without
    // expiry, which whoami prints as "never". The last four braces close orgs, the profile,
    // profiles and the root object.
    WriteStore(R"({"schema_version":3,"active":"kestal-network","profiles":{)"
               R"("acme":{"base_url":"https://kestal.acme.example","enterprise":true,)"
               R"("default_org_id":"org_a","orgs":{"org_a":)" +
               OrgKeyJson("Acme", "key_a", acme_expires) + R"(,"org_z":)" +
               OrgKeyJson("Zed", "", "0001-01-01T00:00:00Z") +
               R"(}},"kestal-network":{"enterprise":false,"orgs":{"org_n":)" +
               OrgKeyJson("Net", "", "0001-01-01T00:00:00Z") + "}}}}");
  }
  // Both streams are compared in full: a failing command must print nothing on stdout, and a
  // warning ahead of the error line would fail the check as well.
  void ExpectError(const Outcome& o, const std::string& message) const {
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: " + message + "\n");
  }
};

TEST_F(ProfileCommandsTest, WhoamiShowsTheActiveIdentity) {
  WriteTwoProfiles();
  // The stray argument must be ignored, not refused, which is why status 0 is expected here.
  Outcome o = Run({"whoami", "--profile", "acme", "ignored-extra-arg"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "  Profile:  acme\n  Org:      Acme\n  Org ID:   org_a\n  Key ID:   key_a\n"
            "  Expires:  never\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out.find("sk_secret"), std::string::npos);

  // The only org without a default: empty org id, no key id line.
  o = Run({"whoami"});
  EXPECT_EQ(o.out,
            "  Profile:  kestal-network\n  Org:      Net\n  Org ID:   \n  Expires:  never\n");
  o = Run({"whoami", "--json"});
  // The JSON form keeps key_id as an empty string where the text form drops the line, and it
  // leaves out expires_at, expired and days_remaining for a key that never expires.
  EXPECT_EQ(o.out,
            "{\n  \"key_id\": \"\",\n  \"org_id\": \"\",\n  \"org_name\": \"Net\",\n"
            "  \"profile\": \"kestal-network\"\n}\n");
}

TEST_F(ProfileCommandsTest, WhoamiReportsTimeLeft) {
  struct Case {
    std::chrono::system_clock::duration until;
    std::string note;
    int days;
    bool expired;
  };
  // Each offset leaves a margin for the time that passes before whoami reads the clock: exactly
  // 400 days would already count as 399. Days are cut toward zero, so 30h05m is 1 day, and -50h is
  // -2, not -3. An hour past expiry therefore gives 0 days, the same as 20 minutes left, and only
  // the expired flag tells them apart.
  const Case cases[] = {
      {30h + 5min, " (1d remaining)", 1, false},
      {23h + 30min, " (23h remaining)", 0, false},
      {20min, " (0h remaining)", 0, false},
      {-1h, " (expired)", 0, true},
      {-50h, " (expired)", -2, true},
      {24h * 400 + 1h, " (400d remaining)", 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    const std::string expires = InFromNow(c.until);
    WriteTwoProfiles(expires);
    // A time such as 2026-05-01T12:00:00 has 19 characters, so the cut drops any fraction of a
    // second before the Z goes back on.
    const std::string utc = expires.substr(0, 19) + "Z";
    Outcome o = Run({"whoami", "--profile", "acme"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "  Profile:  acme\n  Org:      Acme\n  Org ID:   org_a\n  Key ID:   key_a\n"
              "  Expires:  " +
                  utc + c.note + "\n");
    o = Run({"whoami", "--json", "--profile", "acme"});
    // The keys are expected in alphabetical order, with the number and the boolean unquoted.
    EXPECT_EQ(o.out, "{\n  \"days_remaining\": " + std::to_string(c.days) + ",\n  \"expired\": " +
                         (c.expired ? "true" : "false") + ",\n  \"expires_at\": \"" + utc +
                         "\",\n  \"key_id\": \"key_a\",\n  \"org_id\": \"org_a\",\n"
                         "  \"org_name\": \"Acme\",\n  \"profile\": \"acme\"\n}\n");
  }
}

// Four different causes end in the same message: no store, an unknown profile name, several
// organizations without a default, and a store version that is not supported.
TEST_F(ProfileCommandsTest, WhoamiWithoutAnIdentity) {
  const std::string not_logged_in = "not logged in — run 'kestal login' first";
  ExpectError(Run({"whoami"}), not_logged_in);  // no store at all
  // A failed whoami must not leave an empty configuration directory behind.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".config"));

  WriteTwoProfiles();
  ExpectError(Run(Invocation{.args = {"whoami"}, .env = {{"KESTAL_PROFILE", "nope"}}}),
              not_logged_in);
  // With two organizations and no default_org_id there is no single identity to show. The lone
  // organization of "kestal-network" is accepted without a default in
  // WhoamiShowsTheActiveIdentity.
  WriteStore(R"({"schema_version":3,"active":"two","profiles":{"two":{"enterprise":false,)"
             R"("orgs":{"a":)" +
             OrgKeyJson("A", "", "0001-01-01T00:00:00Z") + R"(,"b":)" +
             OrgKeyJson("B", "", "0001-01-01T00:00:00Z") + "}}}}");
  ExpectError(Run({"whoami", "--json"}), not_logged_in);
  // whoami hides the unsupported version behind the login message, while profile list names the
  // version, as ProfileCommandErrors checks.
  WriteStore(R"({"schema_version":9})");
  ExpectError(Run({"whoami"}), not_logged_in);
}

TEST_F(ProfileCommandsTest, WhoamiAfterALegacyLoginMigratesTheKey) {
  home_.Write(".config/kestal/credentials.json",
              R"({"schema_version":2,"api_key":"sk_1","org_id":"org_1","org_name":"One",)"
              R"("key_id":"k1","expires_at":"0001-01-01T00:00:00Z"})");
  Outcome o = Run({"whoami"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "  Profile:  kestal-network\n  Org:      One\n  Org ID:   org_1\n  Key ID:   k1\n"
            "  Expires:  never\n");
  // The key now lives in contexts.json, under the default profile name.
  EXPECT_NE(ReadStore().find("\"api_key\": \"sk_1\""), std::string::npos);
  // The old file stays as a stub with only a version number, so the key is not kept in two places.
  EXPECT_EQ(home_.Read(".config/kestal/credentials.json"), "{\n  \"schema_version\": 3\n}");
}

// The steps build on each other: each command works on the store left by the one before, so their
// order matters.
TEST_F(ProfileCommandsTest, ProfileListUseRenameRemove) {
  Outcome o = Run({"profile", "list"});
  // The default profile is listed and marked even when no store exists.
  EXPECT_EQ(o.out, "* kestal-network  Kestal Network (default)\n");
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".config")) << "listing writes nothing";

  WriteTwoProfiles();
  // The mark follows the saved choice, not the environment or --profile.
  o = Run(Invocation{.args = {"profile", "list", "--profile", "acme"},
                     .env = {{"KESTAL_PROFILE", "acme"}}});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "  acme  https://kestal.acme.example\n* kestal-network  Kestal Network (default)\n");

  o = Run({"profile", "use", "acme"});
  EXPECT_EQ(o.out, "Active profile: acme\n");
  EXPECT_EQ(Run({"profile", "list"}).out,
            "* acme  https://kestal.acme.example\n  kestal-network  Kestal Network (default)\n");
  // The first 17 characters are exactly the profile line with its newline, so the organization
  // details stay out of this check.
  EXPECT_EQ(Run({"whoami"}).out.substr(0, 17), "  Profile:  acme\n");

  o = Run({"profile", "rename", "acme", "corp"});
  EXPECT_EQ(o.out, "Renamed profile: acme -> corp\n");
  // The mark moves with the rename, so the saved active name must change together with the
  // profile's key.
  EXPECT_EQ(Run({"profile", "list"}).out,
            "* corp  https://kestal.acme.example\n  kestal-network  Kestal Network (default)\n");

  o = Run({"profile", "remove", "corp"});
  EXPECT_EQ(o.out, "Removed profile: corp\n");
  EXPECT_EQ(o.err, "");
  // Removing the active profile makes "kestal-network" active again, so the saved choice never
  // points at a missing entry here.
  EXPECT_EQ(Run({"profile", "list"}).out, "* kestal-network  Kestal Network (default)\n");
}

TEST_F(ProfileCommandsTest, ProfileCommandErrors) {
  WriteTwoProfiles();
  const std::string before = ReadStore();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"profile", "use", "nope"}, "profile \"nope\" not found"},
      {{"profile", "remove", "kestal-network"}, "cannot remove the \"kestal-network\" profile"},
      {{"profile", "remove", "nope"}, "profile \"nope\" not found"},
      {{"profile", "rename", "kestal-network", "x"},
       "cannot rename the \"kestal-network\" profile"},
      {{"profile", "rename", "acme", ""}, "new profile name cannot be empty"},
      {{"profile", "rename", "nope", "x"}, "profile \"nope\" not found"},
      {{"profile", "rename", "acme", "kestal-network"},
       "profile \"kestal-network\" already exists"},
      {{"profile", "use"}, "accepts 1 arg(s), received 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ExpectError(Run(c.args), c.error);
    // Comparing the raw text shows that a refused command did not even save the same data again in
    // another layout.
    EXPECT_EQ(ReadStore(), before);
  }
  WriteStore(R"({"schema_version":4})");
  ExpectError(Run({"profile", "list"}),
              "contexts file version 4 is not supported — please upgrade kestal");
}

// The .env of the working directory fills KESTAL_PROFILE unless the environment has it.
TEST_F(ProfileCommandsTest, DotEnvSelectsTheProfile) {
  // One profile has quote characters in its own name. Without it the "quotes are kept" case would
  // select a missing profile and whoami would fail instead of showing which name it read.
  WriteStore(R"({"schema_version":3,"active":"kestal-network","profiles":{)"
             R"("acme":{"enterprise":true,"orgs":{"a":)" +
             OrgKeyJson("Acme", "", "0001-01-01T00:00:00Z") +
             R"(}},"\"acme\"":{"enterprise":true,"orgs":{"q":)" +
             OrgKeyJson("Quoted", "", "0001-01-01T00:00:00Z") +
             R"(}},"kestal-network":{"enterprise":false,"orgs":{"n":)" +
             OrgKeyJson("Net", "", "0001-01-01T00:00:00Z") + "}}}}");
  struct Case {
    std::string name;
    std::string dotenv;
    std::map<std::string, std::string> env;
    std::string profile;
  };
  // A case that expects "kestal-network" shows that the .env line had no effect, because that is
  // the saved active profile. An exported but empty variable counts as not set, so the file may
  // fill it.
  const Case cases[] = {
      {"spaces around name and value", "KESTAL_PROFILE = acme \n", {}, "acme"},
      {"quotes are kept", "KESTAL_PROFILE=\"acme\"\n", {}, "\"acme\""},
      {"comment ignored", "# KESTAL_PROFILE=acme\n", {}, "kestal-network"},
      {"exported value wins",
       "KESTAL_PROFILE=acme\n",
       {{"KESTAL_PROFILE", "kestal-network"}},
       "kestal-network"},
      {"empty exported value is filled", "KESTAL_PROFILE=acme\n", {{"KESTAL_PROFILE", ""}}, "acme"},
      {"windows line endings", "OTHER=1\r\nKESTAL_PROFILE=acme\r\n", {}, "acme"},
      {"old mac line endings", "OTHER=1\rKESTAL_PROFILE=acme\r", {}, "acme"},
      {"export prefix is not recognised", "export KESTAL_PROFILE=acme\n", {}, "kestal-network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    work_.Write(".env", c.dotenv);
    const Outcome o = Run(Invocation{.args = {"whoami", "--json"}, .env = c.env});
    EXPECT_EQ(o.status, 0) << o.err;
    // Quote must escape as the JSON output does, which matters for the profile name that contains
    // quotes.
    EXPECT_NE(o.out.find("\"profile\": " + support::Quote(c.profile)), std::string::npos) << o.out;
  }
  // --profile outranks a .env value too.
  work_.Write(".env", "KESTAL_PROFILE=acme\n");
  // The same .env selects "acme" without the flag, so seeing "kestal-network" here shows that the
  // flag won.
  EXPECT_NE(Run({"whoami", "--profile", "kestal-network"}).out.find("Profile:  kestal-network"),
            std::string::npos);
}

}  // namespace
}  // namespace kestal::e2e
