// Lock files: mutual exclusion between holders, the time-out, Ctrl-C, and no file left.
#include "support/file_lock.h"

#include <gtest/gtest.h>

#include <string>

#include "support/cancel.h"
#include "support/fs.h"
#include "testing/concurrent.h"
#include "testing/temp_dir.h"

namespace kestal::support {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Each thread reads the number, adds one and writes it back under the lock. Two holders at once
// could read the same value and lose an increment, so 4 threads of 50 rounds must end at exactly
// "200".
TEST(FileLock, HoldersExcludeEachOtherSoNoIncrementIsLost) {
  testing::TempDir dir;
  const fs::path counter = dir.Write("counter", "0");
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  testing::RunConcurrently(kThreads, [&](int) {
    for (int i = 0; i < kRounds; ++i) {
      // The lock lives for one round, so the other threads get a chance between rounds; the 30
      // seconds bound each single wait, not the whole test.
      auto lock = FileLock::Acquire(counter, milliseconds(30000));
      ASSERT_TRUE(lock.has_value()) << lock.error().what();
      const int value = std::stoi(*ReadFile(counter));
      ASSERT_TRUE(AtomicWrite(counter, std::to_string(value + 1)));
    }
  });
  EXPECT_EQ(dir.Read("counter"), std::to_string(kThreads * kRounds));
  // Neither the lock file nor a temporary of AtomicWrite may remain beside the counter.
  EXPECT_EQ(testing::ListDir(dir.path()), std::vector<std::string>{"counter"});
}

TEST(FileLock, WaitingEndsWithAnErrorNamingTheLockFile) {
  testing::TempDir dir;
  const fs::path store = dir.path() / "contexts.json";
  auto held = FileLock::Acquire(store, milliseconds(1000));
  ASSERT_TRUE(held.has_value()) << held.error().what();
  EXPECT_EQ(held->path(), dir.path() / "contexts.json.lock");
  EXPECT_EQ(testing::FileMode(held->path()), 0600);

  // The limit appears in the message in its shortest form: 120 ms stays "120ms", while 1000 ms
  // becomes "1s".
  struct Case {
    milliseconds timeout;
    std::string shown;
  };
  for (const Case& c : {Case{milliseconds(120), "120ms"}, Case{milliseconds(1000), "1s"}}) {
    // The holder is in this same process, so the lock has to exclude a second Acquire here just as
    // it would one from elsewhere.
    auto waiting = FileLock::Acquire(store, c.timeout);
    ASSERT_FALSE(waiting.has_value());
    EXPECT_TRUE(waiting.error().Is(ErrorKind::kTimeout));
    EXPECT_EQ(waiting.error().what(), "lock " + held->path().string() + ": timed out after " +
                                          c.shown + " waiting for another kestal process");
  }
  EXPECT_TRUE(fs::exists(held->path())) << "a waiter that gave up leaves the holder's file";

  // The new lock is acquired before the assignment drops the old one, so both are held for a
  // moment; the different path keeps them from blocking each other.
  held = FileLock::Acquire(dir.path() / "other", milliseconds(1000));  // releases the first
  EXPECT_FALSE(fs::exists(store.string() + ".lock"));
  // A zero time-out still makes one attempt, which succeeds because the lock is free.
  EXPECT_TRUE(FileLock::Acquire(store, milliseconds(0)).has_value());
}

TEST(FileLock, CtrlCEndsTheWait) {
  testing::TempDir dir;
  const fs::path store = dir.path() / "s";
  auto held = FileLock::Acquire(store, milliseconds(1000));
  ASSERT_TRUE(held.has_value());
  CancelToken token;
  InterruptScope scope(token);
  // Canceling before the wait starts avoids a second thread. The 20-second bound below is under
  // the 30-second time-out, so passing it shows that the wait did not simply run out.
  token.Cancel();
  const auto start = std::chrono::steady_clock::now();
  auto waiting = FileLock::Acquire(store, milliseconds(30000));
  ASSERT_FALSE(waiting.has_value());
  EXPECT_TRUE(waiting.error().Is(ErrorKind::kCanceled));
  EXPECT_EQ(waiting.error().what(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(FileLock, ALockFileLeftByAKilledHolderIsReusedAndRemoved) {
  testing::TempDir dir;
  const fs::path store = dir.Write("s", "x");
  // A lock file that nobody holds locked stands for the one a killed process leaves: its mere
  // existence must not count as being held.
  dir.Write("s.lock", "", fs::perms(0600));
  {
    auto lock = FileLock::Acquire(store, milliseconds(1000));
    ASSERT_TRUE(lock.has_value()) << lock.error().what();
  }
  EXPECT_EQ(testing::ListDir(dir.path()), std::vector<std::string>{"s"});
}

// Following the link would lock, and later remove or alter, a file outside the lock's own name, so
// Acquire must fail and the target keep its content.
TEST(FileLock, RefusesALockFileThatIsALink) {
  testing::TempDir dir;
  const fs::path target = dir.Write("elsewhere", "keep");
  fs::create_symlink(target, dir.path() / "s.lock");
  auto lock = FileLock::Acquire(dir.path() / "s", milliseconds(100));
  ASSERT_FALSE(lock.has_value());
  EXPECT_TRUE(lock.error().what().starts_with("lock " + (dir.path() / "s.lock").string() + ": "))
      << lock.error().what();
  EXPECT_EQ(dir.Read("elsewhere"), "keep");
}

}  // namespace
}  // namespace kestal::support
