// Error chains, Go quoting, the JSON wire rules and atomic writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/env.h"
#include "support/error.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/strings.h"
#include "testing/temp_dir.h"

namespace kestal::support {
namespace {

// Exercises the support helpers through their public functions, mostly on real files and the real
// process environment. Each file test works in its own temporary directory and compares contents,
// modes and directory listings after the call. State outside that directory, such as the rename
// hook and environment variables, is put back by the test that changed it. Reads that might block
// run on a separate thread with a time limit.
TEST(Error, WrapKeepsIdentityAndDetails) {
  struct ApiDetail {
    int status;
  };
  const Error sentinel = Error::Sentinel("agent not found", ErrorKind::kNotFound);
  // Wrapping starts from a copy, so the sentinel itself stays as it was. Each Wrap puts its text
  // in front, which is why the last one comes first in the message.
  const Error e = Error(sentinel).Wrap("publish").Wrap("deploy to x");
  EXPECT_EQ(e.what(), "deploy to x: publish: agent not found");
  EXPECT_TRUE(e.Is(sentinel));
  EXPECT_TRUE(e.Is(ErrorKind::kNotFound));
  // A second sentinel with the same text is a different error: Is() compares identity here, not
  // wording.
  EXPECT_FALSE(e.Is(Error::Sentinel("agent not found")));
  EXPECT_FALSE(Error("agent not found").Is(sentinel)) << "same text is not the same error";

  // WrapAs replaces the whole message where Wrap would extend it, yet the typed detail underneath
  // must still be found.
  const Error api = Error::WithDetail("bad request", ApiDetail{400}).WrapAs("call failed: x");
  ASSERT_NE(api.Find<ApiDetail>(), nullptr);
  EXPECT_EQ(api.Find<ApiDetail>()->status, 400);
  EXPECT_EQ(api.what(), "call failed: x");
  EXPECT_EQ(Error("plain").Find<ApiDetail>(), nullptr);
}

Expected<int> Half(int v) {
  if (v % 2 != 0) {
    return Fail("odd");
  }
  return v / 2;
}

Expected<int> Quarter(int v) {
  KESTAL_TRY_ASSIGN(int h, Half(v), "first half");
  // An empty prefix adds neither text nor a colon, so the inner error comes through unchanged.
  KESTAL_TRY_ASSIGN(int q, Half(h), "");
  return q;
}

// The prefix is a temporary std::string that dies before the error is built.
Expected<int> HalfOf(int v, const std::string& what) {
  KESTAL_TRY_ASSIGN(int h, Half(v), "half of " + what + " (" + std::string(40, '.') + ")");
  KESTAL_TRY(Half(h).has_value() ? Expected<void>{} : Fail("odd again"), "again " + what);
  return h;
}

TEST(Error, TryMacros) {
  // 8 halves to 4 and then 2. 3 fails at the first step and gets its prefix, while 6 gives 3 and
  // fails at the second step, which has none.
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(3).error().what(), "first half: odd");
  EXPECT_EQ(Quarter(6).error().what(), "odd");
  EXPECT_EQ(HalfOf(3, "three").error().what(), "half of three (" + std::string(40, '.') + "): odd");
  // 6 halves to 3, so the first macro passes and the second one reports the failure.
  EXPECT_EQ(HalfOf(6, "six").error().what(), "again six: odd again");
}

TEST(Quote, GoSyntax) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xc3\xa9 — ok", "\"caf\xc3\xa9 — ok\""},
      {"\xff", "\"\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"", "\"\""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Quote(in), want);
  }
}

TEST(WriteJson, WireRules) {
  nlohmann::json map = {{"zeta", 1}, {"alpha", "<a href=\"x\">&</a>"}, {"mid", {1, 2}}};
  EXPECT_EQ(WriteJson(map),
            "{\n  \"alpha\": \"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\n"
            "  \"mid\": [\n    1,\n    2\n  ],\n  \"zeta\": 1\n}");
  // ordered_json keeps insertion order, so here "zeta" stays in front.
  nlohmann::ordered_json record;
  record["zeta"] = true;
  record["alpha"] = nullptr;
  record["empty"] = nlohmann::ordered_json::object();
  EXPECT_EQ(WriteJson(record), "{\n  \"zeta\": true,\n  \"alpha\": null,\n  \"empty\": {}\n}");
  EXPECT_EQ(WriteJson(record, JsonIndent::kCompact), "{\"zeta\":true,\"alpha\":null,\"empty\":{}}");
  // The invalid byte is replaced by U+FFFD, which is EF BF BD in UTF-8, instead of making the
  // write fail.
  EXPECT_EQ(WriteJson(nlohmann::json(std::string("bad\xff"))), "\"bad\xef\xbf\xbd\"");
  EXPECT_EQ(WriteJson(nlohmann::json("\xe2\x80\xa8")), "\"\\u2028\"");
}

mode_t ModeOf(const std::filesystem::path& p) {
  // Zeroed first, so a failed stat yields mode 0, which matches none of the modes expected below.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  return st.st_mode & 07777;
}

size_t EntriesIn(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) {
    ++n;
  }
  return n;
}

TEST(AtomicWrite, CreatesReplacesAndKeepsModes) {
  testing::TempDir dir;
  const auto path = dir.path() / "store.json";
  ASSERT_TRUE(AtomicWrite(path, "one", {.mode = 0600}));
  EXPECT_EQ(dir.Read("store.json"), "one");
  EXPECT_EQ(ModeOf(path), 0600u);
  ::chmod(path.c_str(), 0640);
  // The file now has 0640 and the call asks for 0600; the existing mode must win.
  ASSERT_TRUE(AtomicWrite(path, "two", {.mode = 0600, .keep_existing_mode = true}));
  EXPECT_EQ(dir.Read("store.json"), "two");
  EXPECT_EQ(ModeOf(path), 0640u);
  // Without keep_existing_mode the requested mode replaces 0640.
  ASSERT_TRUE(AtomicWrite(path, "three", {.mode = 0644}));
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(EntriesIn(dir.path()), 1u) << "no temporary file left behind";
}

TEST(AtomicWrite, FailedRenameLeavesOldFileAndNoTemporary) {
  testing::TempDir dir;
  const auto path = dir.Write("store.json", "old");
  // The hook makes the rename step fail after the new content has been prepared, a point that is
  // hard to reach with a real full disk.
  SetRenameHookForTesting([](const std::filesystem::path&, const std::filesystem::path&) {
    return Expected<void>(Fail("rename: no space left on device"));
  });
  auto r = AtomicWrite(path, "new", {.mode = 0600});
  // Cleared before the first assertion, because a failing ASSERT returns at once and would leave
  // the hook in place for later tests.
  SetRenameHookForTesting(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "rename: no space left on device");
  EXPECT_EQ(dir.Read("store.json"), "old");
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
}

TEST(AtomicWrite, UnwritableDirectoryFailsCleanly) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root ignores directory permissions";
  }
  testing::TempDir dir;
  const auto sub = dir.path() / "ro";
  std::filesystem::create_directory(sub);
  ::chmod(sub.c_str(), 0500);
  auto r = AtomicWrite(sub / "f", "x");
  ::chmod(sub.c_str(), 0700);
  // The directory was made writable again before this assertion, so an early return does not leave
  // it read-only.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("permission denied"), std::string::npos);
}

// Temporaries of killed writers go with the next successful write; those a writer still
// holds, those of other files and names that are not temporaries stay.
TEST(AtomicWrite, RemovesOnlyAbandonedTemporariesOfItsFile) {
  testing::TempDir dir;
  const auto path = dir.Write("store.json", "old", std::filesystem::perms(0600));
  const std::vector<std::string> abandoned = {"store.json.tmp-0123456789",
                                              "store.json.tmp-abcdefghij"};
  // The names differ from a real temporary in one respect each: another file's prefix, nine or
  // eleven characters at the end instead of ten, capitals, an underscore, or extra text in front.
  // The first and last have the right form and must be spared for what they are: a locked file and
  // a symbolic link.
  const std::vector<std::string> kept = {
      "store.json.tmp-live000000",  // locked below: its writer is running
      "other.json.tmp-0123456789", "store.json.tmp-012345678",  "store.json.tmp-0123456789a",
      "store.json.tmp-ABCDEFGHIJ", "store.json.tmp-01234_6789", "xstore.json.tmp-0123456789",
      "store.json.tmp-linklinkln",  // a link, not a temporary
  };
  for (const auto& name : abandoned) {
    dir.Write(name, "torn", std::filesystem::perms(0600));
  }
  for (const auto& name : kept) {
    if (name.ends_with("linklinkln")) {
      std::filesystem::create_symlink("store.json", dir.path() / name);
    } else {
      dir.Write(name, "other", std::filesystem::perms(0600));
    }
  }
  const int live = ::open((dir.path() / kept[0]).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  // flock() belongs to the open file description, so this lock also conflicts with one tried
  // through another open() in the same process. That lets the test play the part of a running
  // writer.
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  ASSERT_TRUE(AtomicWrite(path, "new", {.mode = 0600}));
  ::close(live);
  EXPECT_EQ(dir.Read("store.json"), "new");
  std::vector<std::string> want = kept;
  want.emplace_back("store.json");
  // Sorted so that the comparison does not depend on the order in which the names were listed
  // above.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(testing::ListDir(dir.path()), want);

  // Once its writer is gone, the formerly live one goes too.
  ASSERT_TRUE(AtomicWrite(path, "newer", {.mode = 0600}));
  // Closing the descriptor released the lock, so the second write could take this file for
  // abandoned.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kept[0]));
}

// Writers of one file at the same time never take each other's temporary away: every
// write succeeds, the file holds one of them whole, and nothing is left over.
TEST(AtomicWrite, ConcurrentWritersOfOneFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "store.json";
  constexpr int kWriters = 4;
  constexpr int kWrites = 50;
  std::vector<std::thread> writers;
  // One slot per thread, so the counters need no lock; they are read only after the joins.
  std::vector<int> failures(kWriters, 0);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        // Each writer repeats a single letter of its own, so a file mixing two writes would show
        // two different letters.
        if (!AtomicWrite(path, std::string(100, static_cast<char>('a' + w)), {.mode = 0600})) {
          ++failures[static_cast<size_t>(w)];
        }
      }
    });
  }
  for (auto& t : writers) {
    t.join();
  }
  // Compared after all the joins, so a write that failed in any thread shows up under its writer's
  // index.
  EXPECT_EQ(failures, std::vector<int>(kWriters, 0));
  const std::string content = dir.Read("store.json");
  ASSERT_EQ(content.size(), 100u);
  // Whichever writer came last, all 100 bytes must equal the first one.
  EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
  EXPECT_EQ(testing::ListDir(dir.path()), std::vector<std::string>{"store.json"});
}

TEST(ReadFile, MissingFileKind) {
  auto r = ReadFile("/nonexistent/kestal/file", kNoSizeLimit);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kFileNotExist));
  EXPECT_EQ(r.error().what(), "open /nonexistent/kestal/file: No such file or directory");
}

// Reads on a thread of their own, so that a read that never ends fails the test instead of
// hanging it (the blocked thread is left behind).
Expected<std::string> ReadWithWatchdog(const std::filesystem::path& path, std::uint64_t limit) {
  // Shared with the detached thread, which may outlive this call after a timeout. The path and
  // limit are captured by value for the same reason.
  auto task = std::make_shared<std::packaged_task<Expected<std::string>()>>(
      [path, limit] { return ReadFile(path, limit); });
  // A future taken from a packaged_task does not wait in its destructor, unlike one from
  // std::async, so returning after a timeout does not block.
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "reading " << path << " did not end";
    return Fail("did not end");
  }
  return result.get();
}

TEST(ReadFile, RefusesWhatNeverEndsOrNeverFits) {
  testing::TempDir dir;
  const auto fifo = dir.path() / "fifo.json";
  // Nobody opens the other end, so a plain blocking open for reading would wait for ever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zero = dir.path() / "zero.json";
  // Reading /dev/zero never reaches an end, and the link checks that the target's type counts, not
  // the link's.
  std::filesystem::create_symlink("/dev/zero", zero);
  // One byte more than the 1024 allowed below, the smallest size that must be refused.
  const auto big = dir.Write("big.json", std::string(1025, 'x'));
  std::filesystem::create_directory(dir.path() / "sub");
  struct Case {
    std::string name;
    std::filesystem::path path;
    std::uint64_t limit;
    std::string want;  // the error text
    ErrorKind kind;
  };
  const Case cases[] = {
      {"fifo", fifo, 1024, "read " + fifo.string() + ": not a regular file", ErrorKind::kGeneric},
      {"link to /dev/zero", zero, 1024, "read " + zero.string() + ": not a regular file",
       ErrorKind::kGeneric},
      {"directory", dir.path() / "sub", 1024,
       "read " + (dir.path() / "sub").string() + ": not a regular file", ErrorKind::kGeneric},
      {"one byte over", big, 1024, "read " + big.string() + ": file is larger than 1 KiB",
       ErrorKind::kFileTooLarge},
      {"any byte over a zero bound", big, 0,
       "read " + big.string() + ": file is larger than 0 bytes", ErrorKind::kFileTooLarge},
      // Its size says 0: the bound must hold for what is read, as for a growing file.
      {"content past its stated size", "/proc/self/maps", 16,
       "read /proc/self/maps: file is larger than 16 bytes", ErrorKind::kFileTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Through the watchdog, since a regression in the first cases would block rather than return a
    // wrong result.
    const auto r = ReadWithWatchdog(c.path, c.limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), c.want);
    EXPECT_TRUE(r.error().Is(c.kind));
  }
}

TEST(ReadFile, ReadsAFileUpToItsBoundThroughLinks) {
  testing::TempDir dir;
  const auto file = dir.Write("card.json", std::string(1024, 'x'));
  std::filesystem::create_symlink(file, dir.path() / "link.json");
  // Exactly 1024 bytes against a bound of 1024: the bound is inclusive. A failed read would give
  // the empty fallback and so not match.
  EXPECT_EQ(ReadFile(file, 1024).value_or(""), std::string(1024, 'x'));
  EXPECT_EQ(ReadFile(dir.path() / "link.json", 1024).value_or(""), std::string(1024, 'x'));
  // The fallback differs from the expected text, so an error cannot pass for an empty file. An
  // empty file fits even a bound of zero.
  EXPECT_EQ(ReadFile(dir.Write("empty", ""), 0).value_or("-"), "");
}

TEST(ProcessEnv, SetAllReplacesAddsAndSkipsWhatCannotBeSet) {
  ::setenv("KESTAL_SETALL_OLD", "old", 1);
  ProcessEnv env;
  // One call covers replacing a variable, a name given twice where the later value wins, an empty
  // name and a value with an embedded NUL, both skipped, and an empty value, which is set. The NUL
  // string needs its explicit length, or it would end at "a".
  env.SetAll({{"KESTAL_SETALL_OLD", "new"},
              {"KESTAL_SETALL_TWICE", "first"},
              {"KESTAL_SETALL_TWICE", "second"},
              {"", "no name"},
              {"KESTAL_SETALL_NUL", std::string("a\0b", 3)},
              {"KESTAL_SETALL_EMPTY", ""}});
  EXPECT_EQ(env.Lookup("KESTAL_SETALL_OLD"), "new");
  EXPECT_EQ(env.Lookup("KESTAL_SETALL_TWICE"), "second");
  EXPECT_EQ(env.Lookup("KESTAL_SETALL_NUL"), std::nullopt);
  // Set to nothing is not the same as unset: Lookup gives an empty string here and nullopt for the
  // skipped NUL variable.
  EXPECT_EQ(env.Lookup("KESTAL_SETALL_EMPTY"), "");
  size_t seen = 0;
  for (const auto& entry : env.Environ()) {
    // The equals sign is part of the prefix, so only entries with exactly this name are counted.
    seen += entry.starts_with("KESTAL_SETALL_OLD=") ? 1 : 0;
  }
  EXPECT_EQ(seen, 1u) << "a replaced variable appears once";
  // The C library keeps working on the environment built in one pass.
  ASSERT_EQ(::setenv("KESTAL_SETALL_OLD", "later", 1), 0);
  EXPECT_EQ(env.Lookup("KESTAL_SETALL_OLD"), "later");
  // The environment belongs to the whole process, so the names are removed again for later tests.
  for (const char* name : {"KESTAL_SETALL_OLD", "KESTAL_SETALL_TWICE", "KESTAL_SETALL_EMPTY"}) {
    ::unsetenv(name);
  }
  EXPECT_EQ(env.Lookup("KESTAL_SETALL_TWICE"), std::nullopt);
}

TEST(ByteSizeText, NamesTheLargestWholeUnit) {
  EXPECT_EQ(ByteSizeText(4 * 1024 * 1024), "4 MiB");
  // This is one and a half MiB, so the text falls back to KiB rather than rounding; 1025 below is
  // not whole in KiB and falls back to bytes.
  EXPECT_EQ(ByteSizeText(1536 * 1024), "1536 KiB");
  EXPECT_EQ(ByteSizeText(1025), "1025 bytes");
  EXPECT_EQ(ByteSizeText(0), "0 bytes");
}

}  // namespace
}  // namespace kestal::support
