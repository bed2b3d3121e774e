// Files that never end or never fit, where kestal reads its card, stores, project config,
// .env and plugin manifests: every command ends at once, naming the file and the bound.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "harness.h"

namespace kestal::e2e {
namespace {

namespace fs = std::filesystem;

// Far above what any of these runs needs; a read that blocks is killed here and fails.
constexpr std::chrono::seconds kWatchdog{20};

// A plain open of a FIFO for reading waits until a writer appears, and /dev/zero hands out bytes
// without an end, so reading to end of file finishes for neither. kTooLarge is an ordinary file
// that does end, but beyond the limit.
enum class Kind { kFifo, kDevZero, kTooLarge };

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class HostileFilesTest : public E2ETest {
 protected:
  // Puts the hostile kind of file at the path; kTooLarge writes `size` bytes.
  static void Plant(const fs::path& path, Kind kind, size_t size = 0) {
    fs::create_directories(path.parent_path());
    switch (kind) {
      case Kind::kFifo:
        // mkfifo fails when the name is already taken, so the path has to be free before this
        // call. The ASSERT leaves Plant alone, not the calling test, which then carries on with
        // the command.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
      case Kind::kDevZero:
        fs::create_symlink("/dev/zero", path);
        break;
      case Kind::kTooLarge:
        // Opening the path follows links: over a leftover /dev/zero link the spaces would go to
        // the device, and over a leftover FIFO the open would wait for a reader. Callers therefore
        // clear the path between cases.
        WriteText(path, std::string(size, ' '));
        break;
    }
  }

  Outcome RunGuarded(Invocation inv) const {
    inv.timeout = kWatchdog;
    return Run(inv);
  }

  fs::path ConfigDir() const { return home_.path() / ".config" / "kestal"; }
};

TEST_F(HostileFilesTest, CardIsRefusedByCheck) {
  const fs::path card = work_.path() / "agent-card.json";
  struct Case {
    std::string name;
    Kind kind;
    std::string reason;
  };
  const Case cases[] = {
      {"fifo", Kind::kFifo, "not a regular file"},
      {"link to /dev/zero", Kind::kDevZero, "not a regular file"},
      {"over 4 MiB", Kind::kTooLarge, "file is larger than 4 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link itself, not /dev/zero behind it, and does nothing in the first round when
    // no card exists yet.
    fs::remove(card);
    // 4 * 1024 * 1024 + 1 is 4194305 bytes, one more than 4 MiB; the other two kinds ignore the
    // size.
    Plant(card, c.kind, 4 * 1024 * 1024 + 1);
    const Outcome o = RunGuarded({{"check"}});
    EXPECT_EQ(o.status, 1);
    // The "found" line is expected even though the read fails, so the card's presence is reported
    // before its content is read.
    EXPECT_EQ(o.out, "[OK] agent-card.json found\n\n");
    EXPECT_EQ(o.err, "[FAIL] Could not read file: read " + card.string() + ": " + c.reason +
                         "\nError: 1 check(s) failed\n");
  }
}

TEST_F(HostileFilesTest, StoresAndProjectConfigEndTheCommandWithTheirName) {
  struct Case {
    std::string name;
    fs::path file;
    std::vector<std::string> args;
    Kind kind;
    size_t size;
    std::string reason;
  };
  const Case cases[] = {
      {"contexts.json fifo",
       ConfigDir() / "contexts.json",
       {"profile", "list"},
       Kind::kFifo,
       0,
       "not a regular file"},
      {"contexts.json over 4 MiB",
       ConfigDir() / "contexts.json",
       {"profile", "list"},
       Kind::kTooLarge,
       4 * 1024 * 1024 + 1,
       "file is larger than 4 MiB"},
      {"credentials.json link to /dev/zero",
       ConfigDir() / "credentials.json",
       {"logout", "--provider", "vercel"},
       Kind::kDevZero,
       0,
       "not a regular file"},
      {"kestal.config.json fifo",
       work_.path() / "kestal.config.json",
       {"dev"},
       Kind::kFifo,
       0,
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plant(c.file, c.kind, c.size);
    const Outcome o = RunGuarded({c.args});
    EXPECT_EQ(o.status, 1);
    // Just the path and the reason are matched, because the three commands may put different text
    // around them.
    EXPECT_NE(o.err.find("read " + c.file.string() + ": " + c.reason), std::string::npos) << o.err;
    // The first two cases share contexts.json. With the FIFO still in place, writing the oversized
    // file would block inside the test itself, where kWatchdog does not reach.
    fs::remove(c.file);
  }
}

TEST_F(HostileFilesTest, PluginManifestsWarnAndEveryCommandStillRuns) {
  // The manifest is about 108 KB on disk, well below 1 MiB, so the size check lets it through. Its
  // 2001 aliases each repeat a 100,000-character string, which would expand to about 200 MB; 2001
  // nodes stay far below 100000, so it is the 4 MiB bound that trips.
  std::string alias_bomb =
      "name: bomb\ncommand: x\nbig: &a \"" + std::string(100'000, 'x') + "\"\nenv:\n  copies: [";
  for (int i = 0; i < 2000; ++i) {
    alias_bomb += "*a, ";
  }
  alias_bomb += "*a]\n";
  struct Case {
    std::string name;
    Kind kind;
    std::string text;  // for a regular manifest
    std::string reason;
  };
  const Case cases[] = {
      {"fifo", Kind::kFifo, "", "read %s: not a regular file"},
      {"link to /dev/zero", Kind::kDevZero, "", "read %s: not a regular file"},
      {"over 1 MiB", Kind::kTooLarge, "", "read %s: file is larger than 1 MiB"},
      {"aliases to a large anchor", Kind::kTooLarge, alias_bomb,
       "parse yaml: aliases expand the manifest past 4 MiB or 100000 nodes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path manifest = ConfigDir() / "deploy-targets" / "host.yaml";
    fs::remove(manifest);
    if (c.text.empty()) {
      Plant(manifest, c.kind, 1024 * 1024 + 1);
    } else {
      // WriteText creates no directories; deploy-targets exists here because earlier cases went
      // through Plant. A case with text placed first would write nothing.
      WriteText(manifest, c.text);
    }
    std::string reason = c.reason;
    // The YAML error carries no path, so its text has no %s and stays as it is.
    if (const size_t at = reason.find("%s"); at != std::string::npos) {
      reason.replace(at, 2, manifest.string());
    }
    const Outcome o = RunGuarded({{"--version"}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.rfind("kestal version ", 0), 0u) << o.out;
    // Comparing the whole of stderr also shows that the bad manifest is reported once and nothing
    // else is printed.
    EXPECT_EQ(o.err, "Warning: deploy plugin load: deploy plugin host.yaml: " + reason + "\n");
  }
}

TEST_F(HostileFilesTest, DotEnvThatCannotBeLoadedLeavesCommandsUsable) {
  const fs::path dotenv = work_.path() / ".env";
  struct Case {
    std::string name;
    Kind kind;
    std::string err;
  };
  const Case cases[] = {
      // Like an unreadable .env: silent.
      {"fifo", Kind::kFifo, ""},
      {"link to /dev/zero", Kind::kDevZero, ""},
      {"over 1 MiB", Kind::kTooLarge,
       "Warning: read " + dotenv.string() + ": file is larger than 1 MiB; .env not loaded\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dotenv);
    // One byte over 1 MiB, 1048577 bytes; .env has a smaller bound than the card's 4 MiB.
    Plant(dotenv, c.kind, 1024 * 1024 + 1);
    const Outcome o = RunGuarded({{"--version"}});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.rfind("kestal version ", 0), 0u) << o.out;
    EXPECT_EQ(o.err, c.err);
  }
}

}  // namespace
}  // namespace kestal::e2e
