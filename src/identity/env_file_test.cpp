// .env edits: the line test, upsert and remove rules, permissions and untouched files.
#include "identity/env_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <sstream>

#include "support/file_lock.h"
#include "testing/concurrent.h"
#include "testing/temp_dir.h"

namespace kestal::identity::auth {
namespace {

namespace fs = std::filesystem;

// The name is the text before the first "=", trimmed, and it must equal the whole key. "export
// KESTAL_API_KEY=old" fails because "export " belongs to its name, "KESTAL_API_KEY_2=x" has a
// longer name and "=KESTAL_API_KEY" an empty one. A line without "=" has no name at all.
TEST(EnvLineMatchesKey, Rules) {
  const std::pair<std::string, bool> cases[] = {
      {"KESTAL_API_KEY=old", true},
      {"  KESTAL_API_KEY=old", true},
      {"KESTAL_API_KEY=", true},
      {"KESTAL_API_KEY =old", true},
      {" \tKESTAL_API_KEY\t= old", true},
      {"export KESTAL_API_KEY=old", false},
      {"# KESTAL_API_KEY=old", false},
      {"#KESTAL_API_KEY=old", false},
      {"KESTAL_API_KEY_2=x", false},
      {"KESTAL_API_KEY", false},
      {"", false},
      {"KESTAL_API_KEY=x\r", true},
      {"=KESTAL_API_KEY", false},
      {"KESTAL_API_KEY X=1", false},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(EnvLineMatchesKey(line, "KESTAL_API_KEY"), want);
  }
}

TEST(UpsertEnvKey, LineRules) {
  struct Case {
    std::string before;
    std::string after;
  };
  // A missing key is appended as "\n" plus the line, with no newline after it, so "A=1\n" gains an
  // empty line in between and "A=1" does not. A replaced line is written afresh: its indent goes
  // and its "\r\n" or "\r" becomes "\n", while an unended last line stays unended. The neighbours
  // keep their own endings.
  const Case cases[] = {
      {"A=1\nKESTAL_API_KEY=\nB=2\n", "A=1\nKESTAL_API_KEY=sk_new\nB=2\n"},
      {"A=1\n", "A=1\n\nKESTAL_API_KEY=sk_new"},
      {"A=1", "A=1\nKESTAL_API_KEY=sk_new"},
      {"", "\nKESTAL_API_KEY=sk_new"},
      {"KESTAL_API_KEY=a\nKESTAL_API_KEY=b\n", "KESTAL_API_KEY=sk_new\nKESTAL_API_KEY=b\n"},
      {"# KESTAL_API_KEY=old\n", "# KESTAL_API_KEY=old\n\nKESTAL_API_KEY=sk_new"},
      {"  KESTAL_API_KEY=old\nX=1\n", "KESTAL_API_KEY=sk_new\nX=1\n"},
      {"A=1\r\nKESTAL_API_KEY=old\r\nB=2\r\n", "A=1\r\nKESTAL_API_KEY=sk_new\nB=2\r\n"},
      // The start-up reader takes the first line of a key, spaced or ended by a lone CR.
      {"KESTAL_API_KEY = old\nX=1\n", "KESTAL_API_KEY=sk_new\nX=1\n"},
      {"A=1\rKESTAL_API_KEY=old\rB=2", "A=1\rKESTAL_API_KEY=sk_new\nB=2"},
      {"A=1\rKESTAL_API_KEY=old", "A=1\rKESTAL_API_KEY=sk_new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    testing::TempDir dir;
    // 0640 has a group bit to lose: 0640 & ~077 leaves the 0600 expected below.
    const auto path = dir.Write(".env", c.before, fs::perms(0640));
    ASSERT_TRUE(UpsertEnvKey(path, "KESTAL_API_KEY", "sk_new"));
    EXPECT_EQ(dir.Read(".env"), c.after);
    EXPECT_EQ(testing::FileMode(path), 0600) << "the secret is the owner's alone";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "no temporary file left";
  }
  testing::TempDir dir;
  // The directory exists but the file does not. The read error is passed on with its kind, and no
  // file is created.
  auto missing = UpsertEnvKey(dir.path() / ".env", "K", "v");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kFileNotExist));
}

// A removal writes back the mode it found, unlike an upsert, so 0604 keeps the read bit for
// others. Both live lines of the key go, the indented one too, and the commented one stays.
TEST(RemoveEnvKey, RemovesEveryLineAndLeavesOtherFilesAlone) {
  testing::TempDir dir;
  const auto path =
      dir.Write(".env", "A=1\nKESTAL_API_KEY=a\n# KESTAL_API_KEY=c\n  KESTAL_API_KEY=b\nB=2\n",
                fs::perms(0604));
  RemoveEnvKey(path, "KESTAL_API_KEY");
  EXPECT_EQ(dir.Read(".env"), "A=1\n# KESTAL_API_KEY=c\nB=2\n");
  EXPECT_EQ(testing::FileMode(path), 0604);

  // Lines as the start-up reader sees them, whatever ends them.
  const std::pair<std::string, std::string> cases[] = {
      {"A=1\rKESTAL_API_KEY = a\r\nB=2\r", "A=1\rB=2\r"},
      {"A=1\nKESTAL_API_KEY=a", "A=1"},
      {"A=1\r\nKESTAL_API_KEY=a\nKESTAL_API_KEY=b", "A=1"},
      {"KESTAL_API_KEY=a\n", ""},
  };
  // In the third case the file ends on a removed line without an ending, so the last kept line
  // loses its own: "A=1\r\n" becomes "A=1".
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(before);
    const auto file = dir.Write("case.env", before);
    RemoveEnvKey(file, "KESTAL_API_KEY");
    EXPECT_EQ(dir.Read("case.env"), after);
  }

  // Nothing to remove: the file is not rewritten at all.
  const auto untouched = dir.Write("other.env", "A=1\n");
  // Two days back, so that even a rewrite with the same bytes would show as a newer time.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(untouched, old_time);
  RemoveEnvKey(untouched, "KESTAL_API_KEY");
  EXPECT_EQ(fs::last_write_time(untouched), old_time);
  RemoveEnvKey(dir.path() / "missing.env", "KESTAL_API_KEY");  // silent
  EXPECT_FALSE(fs::exists(dir.path() / "missing.env"));
}

TEST(InjectEnvAt, CreatesOrUpdatesAndNeverPrintsTheValue) {
  testing::TempDir dir;
  std::ostringstream out;
  ASSERT_TRUE(InjectEnvAt(out, dir.path(), "KESTAL_API_KEY", "sk_secret"));
  const auto path = dir.path() / ".env";
  EXPECT_EQ(dir.Read(".env"), "KESTAL_API_KEY=sk_secret\n");
  EXPECT_EQ(testing::FileMode(path), 0600);
  EXPECT_EQ(out.str(), "  " + path.string() + " created with KESTAL_API_KEY\n");

  out.str("");
  ASSERT_TRUE(InjectEnvAt(out, dir.path(), "KESTAL_API_KEY", "sk_other"));
  EXPECT_EQ(dir.Read(".env"), "KESTAL_API_KEY=sk_other\n");
  EXPECT_EQ(out.str(), "  " + path.string() + " updated with KESTAL_API_KEY\n");
  EXPECT_EQ(out.str().find("sk_"), std::string::npos);

  out.str("");
  // stat reports ENOENT for a missing directory as it does for a missing file, so the message
  // speaks of creating. The text after ": " comes from the wrapped error and is left open.
  auto failed = InjectEnvAt(out, dir.path() / "no-such-dir", "KESTAL_API_KEY", "v");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().what().starts_with(
      "could not create " + (dir.path() / "no-such-dir" / ".env").string() + ": "))
      << failed.error().what();
  EXPECT_EQ(out.str(), "");
}

TEST(InjectEnvAt, TakesGroupAndOtherAccessAwayAndSaysSo) {
  struct Case {
    int before;
    int after;
    std::string note;
  };
  // The new mode is before & ~077, so 0755 gives 0700 and the owner's execute bit stays. The
  // read-only 0404 can still be edited because a new file is renamed over it. The last two modes
  // have no group or other bits, hence no note.
  const Case cases[] = {
      {0644, 0600, "  (.env permissions set to 0600: it holds a secret)\n"},
      {0660, 0600, "  (.env permissions set to 0600: it holds a secret)\n"},
      {0755, 0700, "  (.env permissions set to 0700: it holds a secret)\n"},
      {0404, 0400, "  (.env permissions set to 0400: it holds a secret)\n"},
      {0600, 0600, ""},
      {0700, 0700, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    testing::TempDir dir;
    const auto path = dir.Write(".env", "KESTAL_API_KEY=\n", fs::perms(c.before));
    std::ostringstream out;
    ASSERT_TRUE(InjectEnvAt(out, dir.path(), "KESTAL_API_KEY", "sk_secret"));
    EXPECT_EQ(testing::FileMode(path), c.after);
    EXPECT_EQ(out.str(), "  " + path.string() + " updated with KESTAL_API_KEY\n" + c.note);
  }
}

// stat follows the link and finds the target, so this counts as an update. The write goes to the
// resolved path, as a rename onto the link itself would replace it with a regular file.
TEST(InjectEnvAt, EditsThroughASymlinkAndKeepsIt) {
  testing::TempDir dir;
  const auto target = dir.Write("shared.env", "A=1\n", fs::perms(0640));
  fs::create_directory(dir.path() / "project");
  fs::create_symlink(target, dir.path() / "project" / ".env");
  std::ostringstream out;
  ASSERT_TRUE(InjectEnvAt(out, dir.path() / "project", "KESTAL_API_KEY", "k"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "project" / ".env"));
  EXPECT_EQ(dir.Read("shared.env"), "A=1\n\nKESTAL_API_KEY=k");
  EXPECT_EQ(testing::FileMode(target), 0600) << "the file behind the link is restricted";
}

// Each edit reads the whole file and writes it all back, so two that overlapped without the lock
// would lose a key. 4 threads with 20 rounds make 80 distinct keys.
TEST(EnvEdits, ConcurrentEditsAreAllKept) {
  testing::TempDir dir;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  std::ostringstream sink;  // only the first creation writes to it
  testing::RunConcurrently(kThreads, [&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string key = "K" + std::to_string(t) + "_" + std::to_string(i);
      // UpsertEnvKey needs an existing file, so thread 0 injects first and upserts from then on.
      // The other threads may run before that injection and keep to InjectEnvAt, which creates a
      // missing file.
      if (t == 0 && i == 0) {
        ASSERT_TRUE(InjectEnvAt(sink, dir.path(), key, "v"));
      } else if (t == 0) {
        ASSERT_TRUE(UpsertEnvKey(dir.path() / ".env", key, "v")) << key;
      } else {
        std::ostringstream out;
        ASSERT_TRUE(InjectEnvAt(out, dir.path(), key, "v")) << key;
      }
    }
  });
  std::istringstream lines(dir.Read(".env"));
  std::set<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    // The first append after the creation leaves an empty line, as the created file already ends
    // with "\n".
    if (!line.empty()) {
      seen.insert(line);
    }
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kRounds});
  EXPECT_TRUE(seen.contains("K3_19=v"));
  EXPECT_EQ(testing::ListDir(dir.path()), std::vector<std::string>{".env"});
}

TEST(EnvEdits, WaitForTheLockAndGiveUp) {
  testing::TempDir dir;
  const std::string before = "A=1\nKESTAL_API_KEY=old\n";
  const auto path = dir.Write(".env", before, fs::perms(0600));
  auto held = support::FileLock::Acquire(path, std::chrono::milliseconds(1000));
  ASSERT_TRUE(held.has_value());
  support::SetLockTimeoutForTesting(std::chrono::milliseconds(100));
  std::ostringstream out;
  auto injected = InjectEnvAt(out, dir.path(), "KESTAL_API_KEY", "new");
  auto upserted = UpsertEnvKey(path, "B", "2");
  RemoveEnvKey(path, "KESTAL_API_KEY");  // silent, and leaves the file alone
  // Done before the first ASSERT, because a failing one returns from the test and would leave the
  // 100 ms in force for later tests.
  support::SetLockTimeoutForTesting(std::chrono::milliseconds(0));
  ASSERT_FALSE(injected.has_value());
  // InjectEnvAt chooses between create and update before it checks the lock's result, so a timeout
  // also carries the "could not update" prefix.
  EXPECT_EQ(injected.error().what(), "could not update " + path.string() + ": lock " +
                                         path.string() +
                                         ".lock: timed out after 100ms waiting for another "
                                         "kestal process");
  ASSERT_FALSE(upserted.has_value());
  EXPECT_TRUE(upserted.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(out.str(), "");
  // RemoveEnvKey saw the key in its first, unlocked read, yet it writes nothing without the lock.
  EXPECT_EQ(dir.Read(".env"), before);
}

TEST(EnvEdits, ALinkedFileIsLockedBesideItsTarget) {
  // Projects sharing one .env through links edit one file, so they share one lock.
  testing::TempDir dir;
  const auto target = dir.Write("shared.env", "A=1\n", fs::perms(0600));
  fs::create_directory(dir.path() / "project");
  const auto link = dir.path() / "project" / ".env";
  fs::create_symlink(target, link);
  {
    // The lock is taken on the target's path and the edit is made through the link, so they
    // collide only because the edit resolves the link first. The end of this block releases the
    // lock.
    auto held = support::FileLock::Acquire(target, std::chrono::milliseconds(1000));
    ASSERT_TRUE(held.has_value());
    support::SetLockTimeoutForTesting(std::chrono::milliseconds(100));
    auto blocked = UpsertEnvKey(link, "B", "2");
    support::SetLockTimeoutForTesting(std::chrono::milliseconds(0));
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().what().starts_with("lock " + target.string() + ".lock: "))
        << blocked.error().what();
  }
  ASSERT_TRUE(UpsertEnvKey(link, "B", "2"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(dir.Read("shared.env"), "A=1\n\nB=2");
  EXPECT_EQ(testing::ListDir(dir.path()), (std::vector<std::string>{"project", "shared.env"}));
}

}  // namespace
}  // namespace kestal::identity::auth
