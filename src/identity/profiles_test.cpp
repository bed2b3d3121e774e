// contexts.json: exact bytes, first-use migration, selection rules, profile operations.
#include "identity/profiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "identity/credentials.h"
#include "support/file_lock.h"
#include "support/fs.h"
#include "testing/concurrent.h"
#include "testing/test_context.h"

namespace kestal::identity::profiles {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result without checking it, so pass only literals known to parse.
support::Time T(const char* text) { return *support::ParseTime(text); }

// Most tests here seed files as raw text, run one store operation and compare the raw bytes
// afterwards, so the encoder is not checked against itself. Googletest builds a new fixture for
// each test, which gives each one its own context and home directory.
class ProfilesTest : public ::testing::Test {
 protected:
  // Taken from the same context that the Context overload of Active receives, so both kinds of
  // call reach one store.
  const Dirs& dirs() { return tc_.ctx().dirs; }
  // Spelled out by hand instead of asking ContextsPath, so a change of location makes the tests
  // fail. Nothing is created here; one test relies on the directory staying absent.
  fs::path dir() const { return tc_.home().path() / ".config" / "kestal"; }
  // Bypasses Save on purpose: this is how malformed, older and newer files get into place.
  void WriteContexts(std::string_view content) const {
    tc_.home().Write(".config/kestal/contexts.json", content, fs::perms(0600));
  }
  std::string ReadContexts() const { return tc_.home().Read(".config/kestal/contexts.json"); }
  std::string ReadCredentials() const { return tc_.home().Read(".config/kestal/credentials.json"); }

  testing::TestContext tc_;
};

// The canonical bytes: two-space indent, no final newline, keys in map order. The angle brackets
// are escaped as six characters each, which the raw string keeps literally. In the second profile
// the empty strings are left out, while enterprise and orgs are written even when false or null.
// An org key is different: its empty key_id and zero time are written.
constexpr const char* kTwoProfiles = R"({
  "schema_version": 3,
  "active": "acme",
  "profiles": {
    "acme": {
      "base_url": "https://kestal.acme.example",
      "enterprise": true,
      "product_name": "Acme \u003cAgents\u003e",
      "dashboard_base_url": "https://app.acme.example",
      "oauth_client_id": "cli-acme",
      "default_org_id": "org_b",
      "orgs": {
        "org_a": {
          "org_name": "A",
          "api_key": "ka",
          "key_id": "",
          "expires_at": "0001-01-01T00:00:00Z"
        },
        "org_b": {
          "org_name": "B",
          "api_key": "kb",
          "key_id": "id_b",
          "expires_at": "2027-03-04T05:06:07.25Z"
        }
      }
    },
    "kestal-network": {
      "enterprise": false,
      "orgs": null
    }
  }
})";

// The in-memory equal of kTwoProfiles, deliberately not in its written form: org_b is listed
// before org_a and the fraction is .250. The map sorts the organizations and the encoder drops the
// trailing zero, giving .25Z. The second profile leaves orgs unset, which becomes null.
Contexts TwoProfiles() {
  Contexts c;
  c.active = "acme";
  Profile acme{.base_url = "https://kestal.acme.example",
               .enterprise = true,
               .product_name = "Acme <Agents>",
               .dashboard_base_url = "https://app.acme.example",
               .oauth_client_id = "cli-acme",
               .default_org_id = "org_b",
               .orgs = OrgKeys{{"org_b", {"B", "kb", "id_b", T("2027-03-04T05:06:07.250Z")}},
                               {"org_a", {"A", "ka", "", {}}}}};
  c.profiles["acme"] = acme;
  c.profiles["kestal-network"] = Profile{};
  return c;
}

// Save runs in a home without a config directory, so it has to create the directory as well as the
// file, both with their private modes.
TEST_F(ProfilesTest, SaveWritesExactBytesAndLoadReadsThemBack) {
  ASSERT_TRUE(Save(dirs(), TwoProfiles()));
  EXPECT_EQ(ReadContexts(), kTwoProfiles);
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "contexts.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto loaded = Load(dirs());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().what();
  EXPECT_EQ(loaded->active, "acme");
  // Contexts has no equality operator, so its members are compared one by one.
  EXPECT_EQ(loaded->profiles, TwoProfiles().profiles);
  ASSERT_TRUE(Save(dirs(), *loaded));
  EXPECT_EQ(ReadContexts(), kTwoProfiles) << "a load/save round trip changes no byte";
}

// With neither file present there is nothing to migrate, and resolving the active profile must
// work purely in memory.
TEST_F(ProfilesTest, NoFilesGiveAnEmptyDefaultProfileAndWriteNothing) {
  auto active = Active(tc_.ctx());
  ASSERT_TRUE(active.has_value()) << active.error().what();
  EXPECT_EQ(active->name, "kestal-network");
  // An empty map, not an absent one: Profile{} alone would compare unequal, because orgs would be
  // nullopt.
  EXPECT_EQ(active->profile, Profile{.orgs = OrgKeys{}});
  // Not even the directory may appear, so a read on a new machine leaves no trace.
  EXPECT_FALSE(fs::exists(dir()));
}

// The kestal entry moves to the default profile: its org_id becomes both the map key and
// default_org_id, and mint_method is not carried over. The netlify entry has to stay behind
// intact.
TEST_F(ProfilesTest, FirstUseMigratesThePlatformKeyAndKeepsPartnerEntries) {
  tc_.home().Write(".config/kestal/credentials.json",
                   R"({"schema_version":3,"kestal":{"mint_method":"api_token_via_browser",)"
                   R"("api_key":"sk_1","org_id":"org_1","org_name":"One","key_id":"k1",)"
                   R"("expires_at":"2027-01-01T00:00:00Z"},)"
                   R"("netlify":{"mint_method":"api_token","access_token":"n"}})",
                   fs::perms(0600));
  auto loaded = Load(dirs());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().what();
  EXPECT_EQ(ReadContexts(), R"({
  "schema_version": 3,
  "active": "kestal-network",
  "profiles": {
    "kestal-network": {
      "enterprise": false,
      "default_org_id": "org_1",
      "orgs": {
        "org_1": {
          "org_name": "One",
          "api_key": "sk_1",
          "key_id": "k1",
          "expires_at": "2027-01-01T00:00:00Z"
        }
      }
    }
  }
})");
  // Only the kestal entry is gone. The file is rewritten in its own layout, with schema_version
  // now after the remaining entry.
  EXPECT_EQ(ReadCredentials(),
            "{\n  \"netlify\": {\n    \"mint_method\": \"api_token\",\n"
            "    \"access_token\": \"n\"\n  },\n  \"schema_version\": 3\n}");
  // The migrated key must also be reachable the way callers look it up, through default_org_id.
  auto key = loaded->profiles.at("kestal-network").DefaultOrgKey();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->api_key, "sk_1");
}

// Organization keys are stored by organization id, so a key without org_id has no place in the
// map. The new store is still written, with an empty orgs, and the old file must keep the key,
// since it would otherwise be lost.
TEST_F(ProfilesTest, MigratingAKeyWithoutOrganizationLeavesItInTheCredentialsFile) {
  const std::string legacy =
      R"({"schema_version":3,"kestal":{"mint_method":"api_token_via_browser","api_key":"sk_1"}})";
  tc_.home().Write(".config/kestal/credentials.json", legacy, fs::perms(0600));
  ASSERT_TRUE(Load(dirs()));
  EXPECT_EQ(ReadContexts(), R"({
  "schema_version": 3,
  "active": "kestal-network",
  "profiles": {
    "kestal-network": {
      "enterprise": false,
      "orgs": {}
    }
  }
})");
  // Compared with the compact seed text, so even a rewrite with equal content would fail here.
  EXPECT_EQ(ReadCredentials(), legacy);
}

// Makes the last step of a write fail after the temporary file exists. It touches neither path, so
// removing the temporary file is left to the writer.
Expected<void> FailRename(const fs::path& /*tmp*/, const fs::path& /*target*/) {
  return Fail("rename: no space left on device");
}

// Covers both writers of the store: the first-use migration and an ordinary change.
TEST_F(ProfilesTest, FailedWritesKeepThePreviousFilesAndLeaveNoTemporaryFile) {
  // A failing migration keeps the key where it was.
  const std::string legacy =
      R"({"schema_version":3,"kestal":{"mint_method":"x","api_key":"sk","org_id":"o"}})";
  tc_.home().Write(".config/kestal/credentials.json", legacy, fs::perms(0600));
  support::SetRenameHookForTesting(FailRename);
  auto migrated = Load(dirs());
  // The hook outlives the test, and a failing ASSERT returns at once, so it is cleared before
  // anything is asserted.
  support::SetRenameHookForTesting(nullptr);
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error().what(), "rename: no space left on device");
  // The old entry may be removed only after the new store is in place. The other order would lose
  // the key on this failure.
  EXPECT_EQ(ReadCredentials(), legacy);
  // The exact listing also rules out a leftover lock file, not just a temporary one.
  EXPECT_EQ(testing::ListDir(dir()), std::vector<std::string>{"credentials.json"});

  // A failing save leaves contexts.json as it was.
  WriteContexts(kTwoProfiles);
  support::SetRenameHookForTesting(FailRename);
  // Remove has already dropped the profile from its loaded copy when the rename fails, so the file
  // must still show the old state.
  auto removed = Remove(dirs(), "acme");
  support::SetRenameHookForTesting(nullptr);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(ReadContexts(), kTwoProfiles);
  EXPECT_EQ(testing::ListDir(dir()),
            (std::vector<std::string>{"contexts.json", "credentials.json"}));
}

// A newer file may hold data this code would damage by rewriting it, so it is refused on reading,
// before any change is applied.
TEST_F(ProfilesTest, SchemaVersions) {
  // Newer files stop every operation and stay untouched.
  const std::string v4 = R"({"schema_version":4,"active":"kestal-network","profiles":{}})";
  WriteContexts(v4);
  const std::string want = "contexts file version 4 is not supported — please upgrade kestal";
  EXPECT_EQ(Load(dirs()).error().what(), want);
  EXPECT_EQ(Active(tc_.ctx()).error().what(), want);
  EXPECT_EQ(SetActive(dirs(), "kestal-network").error().what(), want);
  EXPECT_EQ(Upsert(dirs(), "x", Profile{}, true).error().what(), want);
  // No profile x exists in this file, yet the version error is expected: the version check comes
  // before the lookup of the name.
  EXPECT_EQ(Remove(dirs(), "x").error().what(), want);
  EXPECT_EQ(Rename(dirs(), "x", "y").error().what(), want);
  EXPECT_EQ(ReadContexts(), v4);

  // Older versions are accepted and written back unchanged; a missing one becomes 3.
  WriteContexts(R"({"schema_version":2,"active":"kestal-network","profiles":{}})");
  // The name is already the active one, but the store is saved all the same, which is what brings
  // the version into view in the indented output.
  ASSERT_TRUE(SetActive(dirs(), "kestal-network"));
  EXPECT_TRUE(ReadContexts().starts_with("{\n  \"schema_version\": 2,\n")) << ReadContexts();
  // Both the version and active are missing here, and the file must still load.
  WriteContexts(R"({"profiles":{"kestal-network":{}}})");
  ASSERT_TRUE(SetActive(dirs(), "kestal-network"));
  EXPECT_TRUE(ReadContexts().starts_with("{\n  \"schema_version\": 3,\n")) << ReadContexts();
}

// The inputs break at different depths: truncated text, a top level that is not an object, a
// version of the wrong type, an unreadable time inside an organization, and a string where a bool
// belongs.
TEST_F(ProfilesTest, UnparsableFilesAreReportedWithTheirPath) {
  for (const char* bad : {"{", "[]", R"({"schema_version":"3"})",
                          R"({"profiles":{"a":{"orgs":{"o":{"expires_at":"soon"}}}}})",
                          R"({"profiles":{"a":{"enterprise":"yes"}}})"}) {
    SCOPED_TRACE(bad);
    WriteContexts(bad);
    auto loaded = Load(dirs());
    ASSERT_FALSE(loaded.has_value());
    // Only the prefix is fixed; the text after the path depends on which step failed.
    EXPECT_TRUE(loaded.error().what().starts_with("failed to parse " +
                                                  (dir() / "contexts.json").string() + ": "))
        << loaded.error().what();
    // A file that cannot be read stays as it is, so that its owner can still repair it.
    EXPECT_EQ(ReadContexts(), bad);
  }
}

TEST_F(ProfilesTest, DefaultProfileIsAddedInMemoryAndWrittenOnlyBySave) {
  const std::string file =
      R"({"schema_version":3,"active":"","profiles":{"acme":{"base_url":"https://a"}}})";
  WriteContexts(file);
  auto loaded = Load(dirs());
  ASSERT_TRUE(loaded.has_value());
  // An empty active is replaced by the default name on loading.
  EXPECT_EQ(loaded->active, "kestal-network");
  EXPECT_TRUE(loaded->profiles.contains("kestal-network"));
  // The member is missing from the seed, and loading must not turn that into an empty map, because
  // the two are written differently.
  EXPECT_FALSE(loaded->profiles.at("acme").orgs.has_value());
  // Load completed the store in memory only; the file still lacks the default profile.
  EXPECT_EQ(ReadContexts(), file);
  ASSERT_TRUE(SetActive(dirs(), "acme"));
  // SetActive saves the whole loaded store, so the default profile added by Load reaches the disk
  // along with the new choice.
  EXPECT_NE(ReadContexts().find("\"kestal-network\": {\n      \"enterprise\": false,\n"
                                "      \"orgs\": {}\n"),
            std::string::npos)
      << ReadContexts();
}

// The first non-empty source decides alone. With override gone and environment acme the result is
// an error, not a fall back to acme, so a mistyped name cannot silently select another deployment.
TEST_F(ProfilesTest, ActiveFollowsOverrideThenEnvironmentThenSavedChoice) {
  WriteContexts(kTwoProfiles);
  struct Case {
    std::string override_name;
    std::string env;
    std::string want;  // name, or the error text
  };
  const Case cases[] = {
      {"", "", "acme"},
      {"", "kestal-network", "kestal-network"},
      {"kestal-network", "acme", "kestal-network"},
      {"", "missing", "profile \"missing\" not found — run 'kestal profile list'"},
      {"gone", "acme", "profile \"gone\" not found — run 'kestal profile list'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.override_name + "/" + c.env);
    // Both sources are set on each round, even to empty, so nothing carries over from the previous
    // case.
    SetActiveOverride(tc_.ctx(), c.override_name);
    tc_.env().Set("KESTAL_PROFILE", c.env);
    // The name comes back even when no such profile exists, as with missing; only Active checks it
    // against the file.
    EXPECT_EQ(SelectedName(tc_.ctx()), c.override_name.empty() ? c.env : c.override_name);
    auto active = Active(tc_.ctx());
    EXPECT_EQ(active ? active->name : active.error().what(), c.want);
  }
  // Choosing by override or environment lasts for the call and must not change the saved choice.
  EXPECT_EQ(ReadContexts(), kTwoProfiles);
}

// Drops the value of SetActive so that it fits the table's operation type, after checking that the
// returned name is the requested one.
Expected<void> Use(const Dirs& dirs, std::string_view name) {
  auto r = SetActive(dirs, name);
  if (!r) {
    return Fail(r.error());
  }
  EXPECT_EQ(r->name, name);
  return {};
}

// Each case starts from the same two profiles with acme active, and states the error, the saved
// active name and the remaining names.
TEST_F(ProfilesTest, Operations) {
  struct Case {
    std::string name;
    std::function<Expected<void>(const Dirs&)> op;
    std::string error;   // empty: succeeds
    std::string active;  // saved active afterwards
    std::vector<std::string> names;
  };
  const std::vector<std::string> both{"acme", "kestal-network"};
  // Where the active profile itself is changed, the saved name must follow: renaming acme to corp
  // makes corp active, and removing acme falls back to kestal-network. The default profile can be
  // neither removed nor renamed, and renaming onto an existing name is refused, since it would
  // overwrite that profile.
  const Case cases[] = {
      {"use", [](const Dirs& d) { return Use(d, "kestal-network"); }, "", "kestal-network", both},
      {"use missing", [](const Dirs& d) { return Use(d, "x"); }, "profile \"x\" not found", "acme",
       both},
      {"remove active",
       [](const Dirs& d) { return Remove(d, "acme"); },
       "",
       "kestal-network",
       {"kestal-network"}},
      {"remove default", [](const Dirs& d) { return Remove(d, "kestal-network"); },
       "cannot remove the \"kestal-network\" profile", "acme", both},
      {"remove missing", [](const Dirs& d) { return Remove(d, "x"); }, "profile \"x\" not found",
       "acme", both},
      {"rename active",
       [](const Dirs& d) { return Rename(d, "acme", "corp"); },
       "",
       "corp",
       {"corp", "kestal-network"}},
      {"rename default", [](const Dirs& d) { return Rename(d, "kestal-network", "n"); },
       "cannot rename the \"kestal-network\" profile", "acme", both},
      {"rename to empty", [](const Dirs& d) { return Rename(d, "acme", ""); },
       "new profile name cannot be empty", "acme", both},
      {"rename missing", [](const Dirs& d) { return Rename(d, "x", "y"); },
       "profile \"x\" not found", "acme", both},
      {"rename onto default", [](const Dirs& d) { return Rename(d, "acme", "kestal-network"); },
       "profile \"kestal-network\" already exists", "acme", both},
      {"upsert without activating",
       [](const Dirs& d) { return Upsert(d, "b", {}, false); },
       "",
       "acme",
       {"acme", "b", "kestal-network"}},
      {"upsert and activate",
       [](const Dirs& d) { return Upsert(d, "b", {}, true); },
       "",
       "b",
       {"acme", "b", "kestal-network"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded anew for each case, so the cases do not depend on their order.
    WriteContexts(kTwoProfiles);
    auto r = c.op(dirs());
    EXPECT_EQ(r ? "" : r.error().what(), c.error);
    if (!c.error.empty()) {
      // A refused operation must leave the file byte for byte as it was.
      EXPECT_EQ(ReadContexts(), kTwoProfiles);
    }
    auto after = Load(dirs());
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->active, c.active);
    std::vector<std::string> names;
    // The profiles sit in a std::map, so the expected names are listed in sorted order.
    for (const auto& [n, p] : after->profiles) {
      names.push_back(n);
    }
    EXPECT_EQ(names, c.names);
  }
  // A renamed profile keeps its record; an upsert replaces the whole profile.
  WriteContexts(kTwoProfiles);
  ASSERT_TRUE(Rename(dirs(), "acme", "corp"));
  // The whole record moves under the new name, organizations and default included.
  EXPECT_EQ(Load(dirs())->profiles.at("corp"), TwoProfiles().profiles.at("acme"));
  ASSERT_TRUE(Upsert(dirs(), "corp", Profile{.base_url = "https://new"}, false));
  // Nothing is merged: the product name, client id and organizations from acme are gone.
  EXPECT_EQ(Load(dirs())->profiles.at("corp"), Profile{.base_url = "https://new"});
}

// An operation's outcome without its value.
template <typename T>
Expected<void> Done(const Expected<T>& r) {
  if (!r) {
    return Fail(r.error());
  }
  return {};
}

// Reads without a lock and then writes blindly, which is fine only while nothing else changes the
// store. Other changes belong in Update.
Expected<void> LoadAndSave(const Dirs& dirs) {
  KESTAL_TRY_ASSIGN(Contexts c, Load(dirs), "");
  return Save(dirs, std::move(c));
}

// Guards against data loss when two versions share one store: members without a field of their own
// travel as text in unknown_fields and are put back on saving.
TEST_F(ProfilesTest, WhatThisVersionDoesNotKnowIsWrittenBackUnchanged) {
  // Unknown members at each level, some of them nested; every operation keeps them.
  const std::string seeded = R"({"schema_version":3,"theme":{"dark":[1,2]},"active":"a",)"
                             R"("profiles":{"a":{"enterprise":false,"region":"eu","orgs":{)"
                             R"("o":{"org_name":"O","api_key":"k","key_id":"i",)"
                             R"("expires_at":"0001-01-01T00:00:00Z","scopes":["r","w"]}}}},)"
                             R"("z_last":null})";
  struct Case {
    std::string name;
    std::function<Expected<void>()> change;
  };
  // The upsert and the activation concern other profiles, so profile a has to come through each
  // case unchanged.
  const Case cases[] = {
      {"upsert of another profile",
       [&] { return Upsert(dirs(), "b", Profile{.orgs = OrgKeys{}}, false); }},
      {"set active", [&] { return Done(SetActive(dirs(), "kestal-network")); }},
      {"load and save", [&] { return LoadAndSave(dirs()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteContexts(seeded);
    ASSERT_TRUE(c.change());
    // This JSON type sorts its keys, so the comparisons below ignore order; the exact text further
    // down checks it.
    const auto before = nlohmann::json::parse(seeded);
    const auto after = nlohmann::json::parse(ReadContexts());
    EXPECT_EQ(after["theme"], before["theme"]);
    EXPECT_EQ(after["z_last"], before["z_last"]);
    // A null member must survive as a member; dropping it would also be a loss.
    EXPECT_TRUE(after.contains("z_last"));
    EXPECT_EQ(after["profiles"]["a"], before["profiles"]["a"]);
  }

  // Known members first in their order, then the unknown ones in the order read.
  WriteContexts(seeded);
  ASSERT_TRUE(LoadAndSave(dirs()));
  // Order changes on the first save: theme stood before active and region before orgs, and both
  // move behind the known members. The default profile is the one Load adds.
  EXPECT_EQ(ReadContexts(), R"({
  "schema_version": 3,
  "active": "a",
  "profiles": {
    "a": {
      "enterprise": false,
      "orgs": {
        "o": {
          "org_name": "O",
          "api_key": "k",
          "key_id": "i",
          "expires_at": "0001-01-01T00:00:00Z",
          "scopes": [
            "r",
            "w"
          ]
        }
      },
      "region": "eu"
    },
    "kestal-network": {
      "enterprise": false,
      "orgs": {}
    }
  },
  "theme": {
    "dark": [
      1,
      2
    ]
  },
  "z_last": null
})");

  // A login replaces the profile from a copy, which carries its unknown members along.
  auto loaded = Load(dirs());
  ASSERT_TRUE(loaded.has_value());
  // The copy includes unknown_fields. Building a new Profile from the known fields alone would
  // drop region, because Upsert replaces the whole record.
  Profile a = loaded->profiles.at("a");
  a.base_url = "https://x.example";
  ASSERT_TRUE(Upsert(dirs(), "a", a, true));
  EXPECT_EQ(nlohmann::json::parse(ReadContexts())["profiles"]["a"]["region"], "eu");
}

// Each Upsert is a load, a change and a save. Unless one lock covers all three, two threads can
// load the same state and the later save erases the earlier profile. The store does not exist at
// first, so its creation is contended as well.
TEST_F(ProfilesTest, ConcurrentChangesAreAllKept) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  testing::RunConcurrently(kThreads, [&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string name = "p" + std::to_string(t) + "_" + std::to_string(i);
      const Profile p{.orgs = OrgKeys{{"o", {"O", "key-" + name, "", {}}}}};
      // Every thread also sets the active name. Which one ends up saved depends on timing, so it
      // is not checked. A failing ASSERT here ends only this thread's function.
      ASSERT_TRUE(Upsert(dirs(), name, p, true));
    }
  });
  auto loaded = Load(dirs());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().what();
  // 4 threads times 20 rounds give 80 profiles, and the default one makes 81.
  EXPECT_EQ(loaded->profiles.size(), size_t{kThreads * kRounds + 1});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string name = "p" + std::to_string(t) + "_" + std::to_string(i);
      ASSERT_TRUE(loaded->profiles.contains(name)) << name;
      EXPECT_EQ(loaded->profiles.at(name).orgs->at("o").api_key, "key-" + name);
    }
  }
  // After the last change neither a lock file nor a temporary file remains.
  EXPECT_EQ(testing::ListDir(dir()), std::vector<std::string>{"contexts.json"});
}

// A store kept elsewhere (a dotfiles checkout) and linked into place stays linked.
TEST_F(ProfilesTest, ALinkedStoreStaysLinked) {
  const fs::path real = dir().parent_path() / "dotfiles" / "contexts.json";
  fs::create_directories(real.parent_path());
  // The stream is a temporary, closed at the end of the statement, so the content is on file
  // before Upsert reads it.
  std::ofstream(real) << kTwoProfiles;
  fs::create_directories(dir());
  fs::create_symlink(real, dir() / "contexts.json");
  ASSERT_TRUE(Upsert(dirs(), "extra", Profile{.base_url = "https://x.example"}, false));
  // A rename onto the link path would replace the link with a regular file and leave the real
  // store outdated, so the write has to go to the link's target.
  ASSERT_TRUE(fs::is_symlink(dir() / "contexts.json"));
  auto loaded = Load(dirs());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().what();
  EXPECT_EQ(loaded->profiles.at("extra").base_url, "https://x.example");
  EXPECT_EQ(testing::ListDir(dir()), std::vector<std::string>{"contexts.json"});
  // The link's directory and the target's directory must both end up without leftovers.
  EXPECT_EQ(testing::ListDir(real.parent_path()), std::vector<std::string>{"contexts.json"});
}

TEST_F(ProfilesTest, ChangesWaitForTheLockAndGiveUpWithAnError) {
  WriteContexts(kTwoProfiles);
  const fs::path store = dir() / "contexts.json";
  // Acquire gets the path of the protected file; the lock itself is that path with .lock added, as
  // the error text below shows. Holding it in this process must block the calls below just as
  // another process would.
  auto held = support::FileLock::Acquire(store, std::chrono::milliseconds(1000));
  ASSERT_TRUE(held.has_value()) << held.error().what();
  // Keeps the test short: each blocked change gives up after a tenth of a second.
  support::SetLockTimeoutForTesting(std::chrono::milliseconds(100));
  struct Case {
    std::string name;
    std::function<Expected<void>()> change;
  };
  const Case cases[] = {
      {"upsert", [&] { return Upsert(dirs(), "b", Profile{}, true); }},
      {"set active", [&] { return Done(SetActive(dirs(), "acme")); }},
      {"remove", [&] { return Remove(dirs(), "acme"); }},
      {"rename", [&] { return Rename(dirs(), "acme", "b"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.change();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what(), "lock " + store.string() +
                                    ".lock: timed out after 100ms waiting for another kestal "
                                    "process");
    // The lock is taken before the store is touched, so giving up leaves it unchanged.
    EXPECT_EQ(ReadContexts(), kTwoProfiles);
  }
  EXPECT_TRUE(Load(dirs()).has_value()) << "a read takes no lock";

  // The first-use migration writes, so it waits too, and leaves the key where it was.
  fs::remove(store);
  const std::string legacy =
      R"({"schema_version":3,"kestal":{"mint_method":"x","api_key":"sk","org_id":"o"}})";
  tc_.home().Write(".config/kestal/credentials.json", legacy, fs::perms(0600));
  // With the store gone and a legacy key present, this Load has to migrate, unlike the plain read
  // above.
  auto migrated = Load(dirs());
  // The timeout applies to the whole process, so it is set back before the assertions, which may
  // leave the test early.
  support::SetLockTimeoutForTesting(std::chrono::milliseconds(0));
  ASSERT_FALSE(migrated.has_value());
  // The error kind must survive the way up through Load, so callers can tell a busy store from a
  // broken one.
  EXPECT_TRUE(migrated.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(ReadCredentials(), legacy);
  EXPECT_FALSE(fs::exists(store));
}

// The two files fail differently: without the contexts.json lock the migration is an error, while
// a busy credentials.json only postpones the removal of the old entry.
TEST_F(ProfilesTest, MigrationTakesBothLocksInTheirOrder) {
  // The migration holds contexts.json's lock and then takes credentials.json's: with the
  // latter held elsewhere it waits, and the new store is already written by then.
  const std::string legacy =
      R"({"schema_version":3,"kestal":{"mint_method":"x","api_key":"sk","org_id":"o"}})";
  tc_.home().Write(".config/kestal/credentials.json", legacy, fs::perms(0600));
  auto held =
      support::FileLock::Acquire(dir() / "credentials.json", std::chrono::milliseconds(1000));
  ASSERT_TRUE(held.has_value());
  support::SetLockTimeoutForTesting(std::chrono::milliseconds(100));
  auto loaded = Load(dirs());
  support::SetLockTimeoutForTesting(std::chrono::milliseconds(0));
  ASSERT_TRUE(loaded.has_value()) << "a failed clean-up of the old entry is not an error";
  // The key is now in both files for a while, and the one in the new store is used.
  EXPECT_EQ(loaded->profiles.at("kestal-network").DefaultOrgKey()->api_key, "sk");
  EXPECT_EQ(ReadCredentials(), legacy) << "the entry stays while its file is locked";
  // The outer lock must be released and its file removed even though the inner one timed out.
  EXPECT_FALSE(fs::exists(dir() / "contexts.json.lock"));
}

// Works on values in memory only, so it needs no fixture.
TEST(Profile, DefaultOrgKeyAndExpiry) {
  const OrgKey a{"A", "ka", "", {}};
  const OrgKey b{"B", "kb", "", T("2027-01-01T00:00:00Z")};
  struct Case {
    std::string name;
    Profile profile;
    std::optional<OrgKey> want;
  };
  // A default that names no stored organization, z here, counts as no default, so a single key is
  // still found. With two keys and no default the choice would be arbitrary, and the result is
  // empty.
  const Case cases[] = {
      {"default named", {.default_org_id = "b", .orgs = OrgKeys{{"a", a}, {"b", b}}}, b},
      {"two without default", {.orgs = OrgKeys{{"a", a}, {"b", b}}}, std::nullopt},
      {"only one", {.orgs = OrgKeys{{"a", a}}}, a},
      {"default missing, only one", {.default_org_id = "z", .orgs = OrgKeys{{"a", a}}}, a},
      {"no orgs", {}, std::nullopt},
      {"empty orgs", {.orgs = OrgKeys{}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.profile.DefaultOrgKey(), c.want);
  }
  EXPECT_FALSE(a.IsExpired(T("9999-01-01T00:00:00Z"))) << "the zero time never expires";
  // The comparison is strict: at the exact expiry time the key still counts as valid, and one
  // nanosecond later it does not.
  EXPECT_FALSE(b.IsExpired(T("2027-01-01T00:00:00Z")));
  EXPECT_TRUE(b.IsExpired(T("2027-01-01T00:00:00.000000001Z")));
}

}  // namespace
}  // namespace kestal::identity::profiles
