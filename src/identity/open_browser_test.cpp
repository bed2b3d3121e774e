// Browser opener selection, the missing-opener messages, and a real opener started
// quietly.
#include "identity/open_browser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "testing/temp_dir.h"

namespace kestal::identity {
namespace {

// Checks the opener launch in two ways: with a recorder that starts nothing, and with real shell
// scripts named xdg-open in a temporary directory. PATH names just a temporary directory in these
// tests, so openers installed on the machine are not found. The table test compares recorded
// argument lists and error texts. The other two run scripts through RealProcesses, one to show
// that a slow opener is not waited for and one to show that a failing opener is reported without
// its output reaching the terminal.
class RecordingProcesses final : public support::Processes {
 public:
  Expected<support::RunResult> Run(const support::RunOptions&) override { return Fail("unused"); }
  Expected<void> StartDetached(const std::vector<std::string>& argv,
                               const std::vector<std::string>&) override {
    started.push_back(argv);
    return {};
  }
  Error Exec(const std::filesystem::path&, const std::vector<std::string>&,
             const std::vector<std::string>&) override {
    return Error("unused");
  }
  std::vector<std::vector<std::string>> started;
};

TEST(OpenBrowser, OpenerPerSystem) {
  struct Case {
    const char* os;
    std::vector<std::string> argv;  // with the opener found in the test's bin/
    const char* missing;            // error when nothing is on PATH
  };
  const Case cases[] = {
      {"darwin", {"open", "U"}, R"(browser opener "open" not found on PATH)"},
      {"linux",
       {"xdg-open", "U"},
       R"(browser opener "xdg-open" not found on PATH (install xdg-utils via your package manager))"},
      {"freebsd",
       {"xdg-open", "U"},
       "browser opener \"xdg-open\" not found on PATH (install with `pkg install xdg-utils`)"},
      {"openbsd",
       {"xdg-open", "U"},
       "browser opener \"xdg-open\" not found on PATH (install with `pkg_add xdg-utils`)"},
      {"windows",
       {"rundll32", "url.dll,FileProtocolHandler", "U"},
       R"(browser opener "rundll32" not found on PATH)"},
      {"plan9", {}, "unsupported platform: plan9"},
  };
  testing::TempDir bin;
  testing::TempDir empty;
  // The recorder never runs these scripts; they just have to be found by the PATH search.
  for (const char* tool : {"open", "xdg-open", "rundll32"}) {
    bin.Write(tool, "#!/bin/sh\n", std::filesystem::perms(0755));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os);
    RecordingProcesses processes;
    support::MapEnv env({{"PATH", bin.path().string()}});
    auto opened = OpenBrowserOn(c.os, "U", processes, env);
    // An empty argv marks the unsupported system. Its error comes from the table lookup, so the
    // PATH half of the case does not apply.
    if (c.argv.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().what(), c.missing);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().what();
    ASSERT_EQ(processes.started.size(), 1u);
    std::vector<std::string> want = c.argv;
    // The launch uses the full path found on PATH, so for linux the expected "xdg-open" becomes
    // the bin directory's path followed by /xdg-open.
    want[0] = (bin.path() / want[0]).string();
    EXPECT_EQ(processes.started[0], want);

    support::MapEnv no_tools({{"PATH", empty.path().string()}});
    auto missing = OpenBrowserOn(c.os, "U", processes, no_tools);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().what(), c.missing);
    // Still the one launch from above: the missing opener failed before StartDetached was called.
    EXPECT_EQ(processes.started.size(), 1u);
  }
}

TEST(OpenBrowser, StartsTheOpenerWithoutWaitingForIt) {
  testing::TempDir dir;
  const auto record = dir.path() / "opened";
  // The opener outlives the two seconds in which a failure would be noticed: it records
  // the URL only after a longer pause.
  dir.Write("xdg-open", "#!/bin/sh\n/bin/sleep 3\necho \"$1\" > '" + record.string() + "'\n",
            std::filesystem::perms(0755));
  support::RealProcesses processes;
  support::MapEnv env({{"PATH", dir.path().string()}});
  ASSERT_TRUE(OpenBrowserOn("linux", "https://app.example.com/agents/x", processes, env));
  // The script writes this file after its three-second sleep, so its absence shows that
  // OpenBrowserOn returned first.
  EXPECT_FALSE(std::filesystem::exists(record));
  // Up to 100 waits of 50 ms give about five seconds, enough for the rest of the sleep, and the
  // loop ends once the file exists.
  for (int i = 0; i < 100 && !std::filesystem::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(dir.Read("opened"), "https://app.example.com/agents/x\n");
}

// Standard output and error of this process go to a file while `run` runs.
std::string CaptureOutput(const std::filesystem::path& file, const std::function<void()>& run) {
  // Text still buffered by stdio belongs to the real streams; flushed after the switch, it would
  // land in the capture file.
  std::fflush(stdout);
  std::fflush(stderr);
  // These duplicates keep the original streams open so that they can be put back on descriptors 1
  // and 2 after the run.
  const int saved_out = ::dup(1);
  const int saved_err = ::dup(2);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::close(fd);
  run();
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OpenBrowser, AFailingOpenerIsQuietAndReported) {
  struct Case {
    const char* name;
    const char* script;
    const char* error;
  };
  // The first script exits by itself with status 3, and the second kills its own shell with
  // SIGKILL, signal 9, so both ways a process can end are covered.
  const Case cases[] = {
      {"exit status",
       "echo 'xdg-open: unexpected error'\necho 'www-browser: not found' >&2\n"
       "echo 'xdg-open: no method available for opening' >&2\nexit 3\n",
       "xdg-open exited with status 3"},
      {"signal", "echo 'about to fail'\nkill -KILL $$\n", "xdg-open ended by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.Write("xdg-open", std::string("#!/bin/sh\n") + c.script, std::filesystem::perms(0755));
    support::RealProcesses processes;
    support::MapEnv env({{"PATH", dir.path().string()}});
    Expected<void> opened;
    const std::string shown = CaptureOutput(dir.path() / "terminal", [&] {
      opened = OpenBrowserOn("linux", "https://app.example.com/x", processes, env);
    });
    // The scripts print before they fail, so an empty capture shows that their output went
    // elsewhere. The assertions stand after the capture so that their own messages are not
    // swallowed by it.
    EXPECT_EQ(shown, "");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().what(), c.error);
  }
}

}  // namespace
}  // namespace kestal::identity
