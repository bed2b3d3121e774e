// credentials.json: exact bytes, legacy layouts, version rules, failed writes.
#include "identity/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/file_lock.h"
#include "support/fs.h"
#include "testing/concurrent.h"
#include "testing/temp_dir.h"

namespace kestal::identity::auth {
namespace {

namespace fs = std::filesystem;

// Runs the store's public functions against real files in a temporary home and checks bytes,
// modes, error texts and leftovers. The fixture gives each test its own TempDir, and dirs(),
// path(), WriteFile and ReadBack all refer to the same credentials.json in it. A typical test
// seeds that file, calls the store and compares what ReadBack returns. The tests that shorten the
// lock timeout or make renames fail undo this before their first assertion on the results, because
// a failed ASSERT leaves the test at once and the setting would reach later tests.
class CredentialsTest : public ::testing::Test {
 protected:
  Dirs dirs() const { return Dirs{home_.path(), home_.path() / ".config" / "kestal", {}}; }
  fs::path path() const { return home_.path() / ".config" / "kestal" / "credentials.json"; }
  void WriteFile(std::string_view content) const {
    home_.Write(".config/kestal/credentials.json", content, fs::perms(0600));
  }
  std::string ReadBack() const { return home_.Read(".config/kestal/credentials.json"); }

  testing::TempDir home_;
};

constexpr const char* kFullFile = R"({
  "cloudflare": {
    "mint_method": "api_token",
    "access_token": "cf-token"
  },
  "kestal": {
    "mint_method": "api_token_via_browser",
    "api_key": "sk_live_abc",
    "org_id": "org_1",
    "org_name": "Acme \u0026 Co",
    "key_id": "key_9",
    "expires_at": "2027-01-02T03:04:05.5+01:00"
  },
  "schema_version": 3
})";

TEST_F(CredentialsTest, SaveWritesExactBytesAndModesAndLoadReadsThemBack) {
  AllCredentials record;
  record.schema_version = 0;  // always written as 3
  record.providers["cloudflare"] = {.mint_method = "api_token", .access_token = "cf-token"};
  record.providers["kestal"] = {.mint_method = "api_token_via_browser",
                                .api_key = "sk_live_abc",
                                .org_id = "org_1",
                                .org_name = "Acme & Co",
                                .key_id = "key_9",
                                .expires_at = *support::ParseTime("2027-01-02T03:04:05.500+01:00")};
  ASSERT_TRUE(SaveAll(path(), record).has_value());
  EXPECT_EQ(ReadBack(), kFullFile);
  EXPECT_EQ(testing::FileMode(path()), 0600);
  EXPECT_EQ(testing::FileMode(path().parent_path()), 0700);
  // The new file was renamed into place, so no temporary file may remain beside it.
  EXPECT_EQ(testing::ListDir(path().parent_path()), std::vector<std::string>{"credentials.json"});

  auto loaded = LoadAll(path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().what();
  // ProviderEntry's defaulted == compares unknown_fields too, so this also shows that no known
  // member was kept as unknown.
  EXPECT_EQ(loaded->providers, record.providers);

  auto platform = Load(dirs());
  ASSERT_TRUE(platform.has_value()) << platform.error().what();
  EXPECT_EQ(platform->schema_version, 3);
  EXPECT_EQ(platform->api_key, "sk_live_abc");
  EXPECT_EQ(platform->org_name, "Acme & Co");
  EXPECT_EQ(support::FormatTime(platform->expires_at), "2027-01-02T03:04:05.5+01:00");
  // The expiry 03:04:05.5+01:00 is 02:04:05.5Z. The first time is half a second after it and the
  // second half a second before, so the comparison must go by instant and keep the fraction.
  EXPECT_TRUE(platform->IsExpired(*support::ParseTime("2027-01-02T02:04:06Z")));
  EXPECT_FALSE(platform->IsExpired(*support::ParseTime("2027-01-02T02:04:05Z")));
}

TEST_F(CredentialsTest, MissingFile) {
  auto all = LoadAll(path());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->schema_version, 3);
  EXPECT_TRUE(all->providers.empty());
  EXPECT_FALSE(fs::exists(path().parent_path())) << "reading writes nothing";

  // The missing file that LoadAll has just accepted is an error here, because Load calls stat
  // before it reads.
  auto platform = Load(dirs());
  ASSERT_FALSE(platform.has_value());
  EXPECT_TRUE(platform.error().Is(ErrorKind::kFileNotExist));
  EXPECT_EQ(platform.error().what(), "stat " + path().string() + ": No such file or directory");

  // There is nothing to erase, yet the change still asks for a save, so UpdateAll creates the
  // directory and a file that holds only the version.
  ASSERT_TRUE(DeleteProviderCredential(path(), "kestal").has_value());
  EXPECT_EQ(ReadBack(), "{\n  \"schema_version\": 3\n}");
}

TEST_F(CredentialsTest, SchemaTwoIsMigratedAndWrittenBack) {
  struct Case {
    std::string name;
    std::string legacy;
    std::string want;
  };
  // The first case has the zero time, which must vanish, and the second a real expiry, which must
  // stay. Neither input has a mint method; the conversion supplies it.
  const Case cases[] = {
      {"zero expiry dropped",
       R"({"schema_version":2,"api_key":"k1","org_id":"o1","org_name":"One","key_id":"id1",)"
       R"("expires_at":"0001-01-01T00:00:00Z"})",
       "{\n  \"kestal\": {\n    \"mint_method\": \"api_token_via_browser\",\n"
       "    \"api_key\": \"k1\",\n    \"org_id\": \"o1\",\n    \"org_name\": \"One\",\n"
       "    \"key_id\": \"id1\"\n  },\n  \"schema_version\": 3\n}"},
      {"expiry kept, empty fields omitted",
       R"({"schema_version":2,"api_key":"k2","expires_at":"2027-05-01T00:00:00Z"})",
       "{\n  \"kestal\": {\n    \"mint_method\": \"api_token_via_browser\",\n"
       "    \"api_key\": \"k2\",\n    \"expires_at\": \"2027-05-01T00:00:00Z\"\n  },\n"
       "  \"schema_version\": 3\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.legacy);
    auto all = LoadAll(path());
    ASSERT_TRUE(all.has_value()) << all.error().what();
    EXPECT_EQ(all->schema_version, 3);
    // LoadAll was the only call made, so the converted bytes on disk come from the read itself.
    EXPECT_EQ(ReadBack(), c.want);
  }

  // The number 7 is not a string, so MigrateV2 fails before SaveAll is reached. The error carries
  // the "migrate v2" prefix, not the "malformed" one used for schema 3.
  WriteFile(R"({"schema_version":2,"api_key":7})");
  auto bad = LoadAll(path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().what().starts_with("migrate v2: ")) << bad.error().what();
}

TEST_F(CredentialsTest, UnreadableVersionsAreRejectedAndLeftAlone) {
  struct Case {
    std::string content;
    std::string error;  // whole text, or the prefix when ending in ": "
  };
  // A file without a version counts as 0, and 0, 1 and -2 all lead to the login message, while 4
  // asks for an upgrade. The string "3" and the number 3.5 are not accepted as integers. The last
  // two inputs fail before the version is read: one is not an object, the other not JSON.
  const Case cases[] = {
      {"{}", "credentials file is schema v0 — run 'kestal login' to re-authenticate"},
      {R"({"schema_version": 1, "api_key": "k"})",
       "credentials file is schema v1 — run 'kestal login' to re-authenticate"},
      {R"({"schema_version": -2})",
       "credentials file is schema v-2 — run 'kestal login' to re-authenticate"},
      {R"({"schema_version": 4})",
       "credentials file version 4 is not supported by this CLI — please upgrade kestal"},
      {R"({"schema_version": "3"})", "credentials file is malformed: "},
      {R"({"schema_version": 3.5})", "credentials file is malformed: "},
      {"[1, 2]", "credentials file is malformed: "},
      {"{not json", "credentials file is malformed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(c.content);
    auto all = LoadAll(path());
    ASSERT_FALSE(all.has_value());
    // What follows the prefix is worded by the JSON helpers, so only the start is compared.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(all.error().what().starts_with(c.error)) << all.error().what();
    } else {
      EXPECT_EQ(all.error().what(), c.error);
    }
    EXPECT_EQ(ReadBack(), c.content);
    // A change is refused as well: UpdateAll reads before it saves, so a file it cannot understand
    // is not replaced by one that holds only netlify.
    EXPECT_FALSE(SetProviderCredential(path(), "netlify", {.mint_method = "api_token"}));
    EXPECT_EQ(ReadBack(), c.content);
  }
}

TEST_F(CredentialsTest, EntriesThatDoNotDecodeAreSkippedAndWrittenBackUnchanged) {
  // Here extra and label are not objects, bad is an object with a number where a string is due,
  // and only vercel decodes.
  WriteFile(R"({"schema_version":3,"extra":42,"label":"x","bad":{"api_key":1},)"
            R"("vercel":{"mint_method":"api_token","access_token":"v"}})");
  auto entry = GetProviderCredential(path(), "vercel");
  ASSERT_TRUE(entry.has_value()) << entry.error().what();
  ASSERT_TRUE(entry->has_value());
  EXPECT_EQ((*entry)->access_token, "v");
  // A kept entry reads as absent, not as an error: the outer value is present and the inner
  // optional is empty.
  EXPECT_FALSE(GetProviderCredential(path(), "extra")->has_value());

  // The file exists, so stat succeeds and the missing kestal entry gives the login message instead
  // of kFileNotExist.
  auto platform = Load(dirs());
  ASSERT_FALSE(platform.has_value());
  EXPECT_EQ(platform.error().what(), "no Kestal credentials found — run 'kestal login'");

  ASSERT_TRUE(
      SetProviderCredential(path(), "netlify", {.mint_method = "api_token", .access_token = "n"}));
  // Decoded and kept entries come out in one sorted list, with schema_version between netlify and
  // vercel.
  EXPECT_EQ(ReadBack(),
            "{\n  \"bad\": {\n    \"api_key\": 1\n  },\n  \"extra\": 42,\n"
            "  \"label\": \"x\",\n"
            "  \"netlify\": {\n    \"mint_method\": \"api_token\",\n"
            "    \"access_token\": \"n\"\n  },\n  \"schema_version\": 3,\n"
            "  \"vercel\": {\n    \"mint_method\": \"api_token\",\n"
            "    \"access_token\": \"v\"\n  }\n}");
  ASSERT_TRUE(DeleteProviderCredential(path(), "vercel"));
  // Only netlify is left in providers; bad, extra and label are the three in undecoded.
  EXPECT_EQ(LoadAll(path())->providers.size(), 1u);
  EXPECT_EQ(LoadAll(path())->undecoded.size(), 3u);

  // Replacing or deleting an entry that did not decode replaces or deletes it for good.
  ASSERT_TRUE(SetProviderCredential(path(), "bad", {.mint_method = "api_token"}));
  ASSERT_TRUE(DeleteProviderCredential(path(), "extra"));
  const auto doc = nlohmann::json::parse(ReadBack());
  // The new entry takes the place of the whole old value; the numeric api_key is not merged into
  // it.
  EXPECT_EQ(doc["bad"], nlohmann::json::parse(R"({"mint_method":"api_token"})"));
  EXPECT_FALSE(doc.contains("extra"));
  EXPECT_EQ(doc["label"], "x");
}

TEST_F(CredentialsTest, WhatThisVersionDoesNotKnowSurvivesOtherEntriesChanging) {
  // Each seeded entry must come back as the same JSON value after vercel is deleted.
  struct Case {
    std::string name;
    std::string entry;  // the value of provider "p"
  };
  // These cases survive by different routes. The extra refresh token and the nested members belong
  // to entries that decode, and travel in unknown_fields. The mistyped field, the array and null
  // fail to decode as entries and are kept whole in undecoded.
  const Case cases[] = {
      {"an impossible expiry", R"({"mint_method":"api_token","access_token":"t",)"
                               R"("expires_at":"2025-13-45"})"},
      {"an extra refresh token", R"({"mint_method":"api_token","access_token":"t",)"
                                 R"("refresh_token":"r"})"},
      {"a mistyped known field", R"({"mint_method":"api_token","access_token":5})"},
      {"nested unknown members", R"({"mint_method":"x","meta":{"a":[1,{"b":null}]},"n":1.5})"},
      {"not an object", R"(["a",1])"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(R"({"schema_version":3,"p":)" + c.entry +
              R"(,"vercel":{"mint_method":"api_token","access_token":"v"}})");
    ASSERT_TRUE(DeleteProviderCredential(path(), "vercel"));
    // Plain nlohmann::json sorts object members, so this compares values and ignores member order.
    // The byte comparison after the loop is what checks the order.
    const auto doc = nlohmann::json::parse(ReadBack());
    EXPECT_EQ(doc["p"], nlohmann::json::parse(c.entry));
    EXPECT_FALSE(doc.contains("vercel"));
  }

  // Unknown members follow the known ones, in the order they were read.
  WriteFile(R"({"schema_version":3,"netlify":{"z":1,"access_token":"t","a":2,)"
            R"("mint_method":"api_token"}})");
  // There is no vercel in this file; the delete only serves to have it read and written again.
  ASSERT_TRUE(DeleteProviderCredential(path(), "vercel"));
  EXPECT_EQ(ReadBack(),
            "{\n  \"netlify\": {\n    \"mint_method\": \"api_token\",\n"
            "    \"access_token\": \"t\",\n    \"z\": 1,\n    \"a\": 2\n  },\n"
            "  \"schema_version\": 3\n}");
}

TEST_F(CredentialsTest, ConcurrentChangesAreAllKept) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  // Each thread uses names of its own, p0_0 to p3_19, so 4 × 20 = 80 entries must be there at the
  // end. If UpdateAll read before taking the lock, two threads could load the same record and the
  // later save would drop the other's entry.
  testing::RunConcurrently(kThreads, [&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string name = "p" + std::to_string(t) + "_" + std::to_string(i);
      // A failed ASSERT returns from this lambda only, so it ends one thread's rounds and not the
      // whole test.
      ASSERT_TRUE(
          SetProviderCredential(path(), name, {.mint_method = "api_token", .access_token = name}));
    }
  });
  auto all = LoadAll(path());
  ASSERT_TRUE(all.has_value()) << all.error().what();
  EXPECT_EQ(all->providers.size(), size_t{kThreads * kRounds});
  // Each token equals its provider's name, so an entry saved under the wrong name would show.
  for (const auto& [name, entry] : all->providers) {
    EXPECT_EQ(entry.access_token, name);
  }
  EXPECT_EQ(testing::ListDir(path().parent_path()), std::vector<std::string>{"credentials.json"});
}

// A store kept elsewhere (a dotfiles checkout) and linked into place stays linked.
TEST_F(CredentialsTest, ALinkedStoreStaysLinked) {
  home_.Write("dotfiles/credentials.json", kFullFile, fs::perms(0600));
  fs::create_directories(path().parent_path());
  // A relative link is resolved from its own directory: two levels up from .config/kestal is the
  // temporary home, which holds dotfiles.
  fs::create_symlink("../../dotfiles/credentials.json", path());
  ASSERT_TRUE(
      SetProviderCredential(path(), "netlify", {.mint_method = "api_token", .access_token = "nf"}));
  ASSERT_TRUE(DeleteProviderCredential(path(), "cloudflare"));
  // A rename onto path() itself would have put a plain file where the link was. SaveAll renames
  // onto LinkTarget(path) to avoid that.
  ASSERT_TRUE(fs::is_symlink(path()));
  // Loaded by its real name and not through the link, to show that both changes reached the linked
  // file.
  auto all = LoadAll(home_.path() / "dotfiles/credentials.json");
  ASSERT_TRUE(all.has_value()) << all.error().what();
  EXPECT_FALSE(all->providers.contains("cloudflare"));
  EXPECT_EQ(all->providers.at("netlify").access_token, "nf");
  EXPECT_EQ(testing::ListDir(path().parent_path()), std::vector<std::string>{"credentials.json"});
  // Both directories are listed, since a temporary file could be left beside the link or beside
  // its target.
  EXPECT_EQ(testing::ListDir(home_.path() / "dotfiles"),
            std::vector<std::string>{"credentials.json"});
}

TEST_F(CredentialsTest, ChangesWaitForTheLockAndGiveUpWithAnError) {
  WriteFile(kFullFile);
  // The test holds the lock in its own process, so the timeouts below also show that it keeps out
  // a second holder in the same process.
  auto held = support::FileLock::Acquire(path(), std::chrono::milliseconds(1000));
  ASSERT_TRUE(held.has_value());
  // Three of the calls below wait out the full timeout, about 0.3 seconds in all. Their results
  // are only collected here and are checked once the timeout has been changed back.
  support::SetLockTimeoutForTesting(std::chrono::milliseconds(100));
  const std::string timed_out =
      "lock " + path().string() + ".lock: timed out after 100ms waiting for another kestal process";
  auto set = SetProviderCredential(path(), "netlify", {.mint_method = "api_token"});
  auto deleted = DeleteProviderCredential(path(), "kestal");
  auto read = LoadAll(path());
  // A schema-2 file is rewritten by its first read, which therefore waits too.
  const std::string legacy = R"({"schema_version":2,"api_key":"k"})";
  home_.Write(".config/kestal/credentials.json", legacy, fs::perms(0600));
  auto migrated = LoadAll(path());
  support::SetLockTimeoutForTesting(std::chrono::milliseconds(0));

  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().what(), timed_out);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().what(), timed_out);
  EXPECT_TRUE(read.has_value()) << "a read takes no lock";
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error().what(), timed_out);
  // The migrating read gave up at Acquire, before it converted or saved anything, so the old bytes
  // are still there.
  EXPECT_EQ(ReadBack(), legacy);
}

// Installed as the rename hook, it makes a save fail at its last step, when the new text is in the
// temporary file and the target is still untouched.
Expected<void> FailRename(const fs::path& /*tmp*/, const fs::path& /*target*/) {
  return Fail("rename: disk full");
}

TEST_F(CredentialsTest, FailedWriteKeepsThePreviousFileAndLeavesNoTemporaryFile) {
  WriteFile(kFullFile);
  support::SetRenameHookForTesting(FailRename);
  auto r = SetProviderCredential(path(), "netlify", {.mint_method = "api_token"});
  support::SetRenameHookForTesting(nullptr);
  ASSERT_FALSE(r.has_value());
  // UpdateAll and SaveAll pass the error on without a prefix, unlike the migration below.
  EXPECT_EQ(r.error().what(), "rename: disk full");
  EXPECT_EQ(ReadBack(), kFullFile);
  EXPECT_EQ(testing::ListDir(path().parent_path()), std::vector<std::string>{"credentials.json"});

  // The schema-2 write-back fails the same way and reports it.
  const std::string legacy = R"({"schema_version":2,"api_key":"k"})";
  WriteFile(legacy);
  support::SetRenameHookForTesting(FailRename);
  // Even a plain load fails when the converted file cannot be written back, and the caller gets no
  // record.
  auto migrated = LoadAll(path());
  support::SetRenameHookForTesting(nullptr);
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error().what(), "migrate v2→v3 write-back: rename: disk full");
  EXPECT_EQ(ReadBack(), legacy);
  EXPECT_EQ(testing::ListDir(path().parent_path()), std::vector<std::string>{"credentials.json"});
}

TEST_F(CredentialsTest, LeftoverTemporaryFileNeverReceivesSecrets) {
  // The 0666 mode matters: a save that reused this fixed name could put the token into a file that
  // other users can read. The content "old" must survive, which shows that another name was used.
  const auto leftover = home_.Write(".config/kestal/credentials.json.tmp", "old", fs::perms(0666));
  ASSERT_TRUE(SetProviderCredential(path(), "cloudflare",
                                    {.mint_method = "api_token", .access_token = "secret"}));
  EXPECT_EQ(home_.Read(".config/kestal/credentials.json.tmp"), "old");
  EXPECT_EQ(testing::FileMode(path()), 0600);
  EXPECT_NE(ReadBack().find("secret"), std::string::npos);
}

TEST(CredentialsPath, FollowsTheConfigDirectory) {
  // The configuration directory is used as given, and the home "/h" has no part in the result.
  EXPECT_EQ(*CredentialsPath(Dirs{"/h", "/x/kestal", "/h/.kestal"}), "/x/kestal/credentials.json");
  // With no home, this relative directory would depend on where the process was started, so it is
  // refused.
  auto no_home = CredentialsPath(Dirs{"", ".config/kestal", ".kestal"});
  ASSERT_FALSE(no_home.has_value());
  EXPECT_EQ(no_home.error().what(), "$HOME is not defined");
}

}  // namespace
}  // namespace kestal::identity::auth
