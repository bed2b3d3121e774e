// Streaming child processes and child environments.
#include "support/child.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <csignal>
#include <cstdint>

#include "testing/temp_dir.h"

namespace kestal::support {
namespace {

// Whole lists are compared, so order counts too: a replaced entry keeps its place and a new one
// goes to the end.
TEST(SetEnvEntry, ReplacesFirstDropsRepeatsAppendsNew) {
  struct Case {
    std::vector<std::string> env;
    const char* name;
    const char* value;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"A=1", "B=2"}, "C", "3", {"A=1", "B=2", "C=3"}},
      {{"A=1", "B=2"}, "A", "x", {"A=x", "B=2"}},
      {{"A=1", "B=2", "A=3"}, "A", "y", {"A=y", "B=2"}},
      {{"AB=1", "A=2"}, "A", "z", {"AB=1", "A=z"}},  // a longer name is another variable
      {{"A="}, "A", "", {"A="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    SetEnvEntry(env, c.name, c.value);
    EXPECT_EQ(env, c.want);
  }
}

class RunChildTest : public ::testing::Test {
 protected:
  std::filesystem::path Script(const std::string& name, const std::string& body) {
    // Mode 0755 lets the file be started directly, with /bin/sh taken from the line put in front
    // of body.
    return dir_.Write(name, "#!/bin/sh\n" + body, std::filesystem::perms(0755));
  }
  testing::TempDir dir_;
};

TEST_F(RunChildTest, StreamsStdoutAndReportsExit) {
  struct Case {
    const char* body;
    std::string want_out;
    const char* want_exit;
  };
  // The second row writes to both streams and expects only "out", as on_stdout gets no stderr. In
  // the third the shell sends SIGTERM to itself, so the child ends by a signal instead of an exit
  // status. The last shows that dir became the child's working directory.
  const Case cases[] = {
      {"printf 'a\\nb'\n", "a\nb", "exit status 0"},
      {"echo out; echo err >&2; exit 3\n", "out\n", "exit status 3"},
      {"kill -TERM $$\n", "", "signal: terminated"},
      // stdin is the null device, so a read ends at once.
      {"read x || echo eof\n", "eof\n", "exit status 0"},
      {"pwd\n", dir_.path().string() + "\n", "exit status 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Script("s.sh", c.body);
    ChildOptions o;
    o.argv = {"./s.sh"};  // relative to dir, not to the test's working directory
    o.dir = dir_.path();
    std::string out;
    o.on_stdout = [&out](std::string_view chunk) {
      out += chunk;
      return true;
    };
    auto r = RunChild(o);
    ASSERT_TRUE(r.has_value()) << r.error().what();
    EXPECT_EQ(out, c.want_out);
    EXPECT_EQ(DescribeExit(*r), c.want_exit);
  }
}

TEST_F(RunChildTest, EnvironmentIsExactlyTheGivenOne) {
  Script("bin/envtool", "echo \"$ONLY-$HOME\"\n");
  ChildOptions o;
  o.argv = {"envtool"};
  // This is the child's whole environment, so HOME expands to nothing and the script prints "1-".
  // The bare name envtool is found through this PATH, not the test's own.
  o.env = {"PATH=" + (dir_.path() / "bin").string(), "ONLY=1"};
  std::string out;
  o.on_stdout = [&out](std::string_view chunk) {
    out += chunk;
    return true;
  };
  auto r = RunChild(o);
  ASSERT_TRUE(r.has_value()) << r.error().what();
  EXPECT_EQ(out, "1-\n");
}

TEST_F(RunChildTest, StartFailuresAreMarked) {
  ChildOptions o;
  // A bare name fails in the PATH search, while ./missing.sh below contains a slash, bypasses PATH
  // and fails when started, hence the two messages. Both are compared in full.
  o.argv = {"no-such-tool-anywhere"};
  o.env = {"PATH=" + dir_.path().string()};
  auto r = RunChild(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(),
            "exec: \"no-such-tool-anywhere\": executable file not found in $PATH");
  ASSERT_NE(r.error().Find<ChildFailure>(), nullptr);
  EXPECT_EQ(*r.error().Find<ChildFailure>(), ChildFailure::kStart);

  o.argv = {"./missing.sh"};
  o.dir = dir_.path();
  r = RunChild(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "fork/exec ./missing.sh: No such file or directory");
}

TEST_F(RunChildTest, StoppingReadingEndsAWritingChild) {
  // The child would write forever; closing the pipe ends it with SIGPIPE, even when we were
  // started with SIGPIPE ignored (a child inheriting that would only see write errors).
  Script("s.sh", "while :; do echo line || exit 9; done\n");
  ChildOptions o;
  o.argv = {(dir_.path() / "s.sh").string()};
  size_t seen = 0;
  o.on_stdout = [&seen](std::string_view chunk) {
    seen += chunk.size();
    // Each line is 5 bytes, so it takes some 820 of them to reach the limit; false then closes the
    // pipe.
    return seen < 4096;
  };
  for (const auto disposition : {SIG_DFL, SIG_IGN}) {
    SCOPED_TRACE(disposition == SIG_IGN ? "SIGPIPE ignored here" : "SIGPIPE default here");
    // The callback refers to seen and o is used twice, so the count starts over each round.
    seen = 0;
    const auto previous = std::signal(SIGPIPE, disposition);
    auto r = RunChild(o);
    // Put back before the assertion, which returns at once on failure and would leave the
    // disposition changed for later tests.
    std::signal(SIGPIPE, previous);
    ASSERT_TRUE(r.has_value()) << r.error().what();
    // Had the child inherited an ignored SIGPIPE, echo would fail instead and the script would end
    // with exit status 9.
    EXPECT_EQ(DescribeExit(*r), "signal: broken pipe");
  }
}

// The bits of a /proc status mask line ("SigBlk:\t0000000000010000"), by signal number.
uint64_t StatusMask(const std::string& status, const std::string& field) {
  // The + 2 skips the colon and the tab. The 16 hex digits hold 64 signals, signal n at bit n - 1,
  // so 0000000000010000 is signal 17. A missing field gives all ones, which makes the zero checks
  // fail instead of passing by accident.
  const size_t at = status.find(field + ":\t");
  return at == std::string::npos
             ? ~uint64_t{0}
             : std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
}

TEST_F(RunChildTest, ChildrenStartWithNoBlockedSignalAndDefaultActions) {
  // Whatever this process blocks or ignores, a child sees none of it for these signals.
  Script("s.sh", "exec cat /proc/self/status\n");
  ChildOptions o;
  o.argv = {(dir_.path() / "s.sh").string()};
  std::string status;
  o.on_stdout = [&status](std::string_view chunk) {
    status += chunk;
    return true;
  };
  sigset_t blocked, previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
  const auto previous_pipe = std::signal(SIGPIPE, SIG_IGN);
  const auto previous_int = std::signal(SIGINT, SIG_IGN);
  const auto previous_term = std::signal(SIGTERM, SIG_IGN);
  auto r = RunChild(o);
  // All four changes are undone before the first assertion on the result, as a failing one would
  // leave the test early.
  std::signal(SIGTERM, previous_term);
  std::signal(SIGINT, previous_int);
  std::signal(SIGPIPE, previous_pipe);
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);

  ASSERT_TRUE(r.has_value()) << r.error().what();
  EXPECT_EQ(StatusMask(status, "SigBlk"), 0u) << status;
  // Unlike the blocked mask, which must be zero, this one is tested just for the three signals
  // ignored above. SIGPIPE, 13 on Linux, is bit 12.
  const uint64_t ignored = StatusMask(status, "SigIgn");
  for (const int signo : {SIGPIPE, SIGINT, SIGTERM}) {
    EXPECT_EQ(ignored & (uint64_t{1} << (signo - 1)), 0u) << "signal " << signo << "\n" << status;
  }
}

TEST_F(RunChildTest, StopRequestKillsTheChildAndItsPipeHolders) {
  // `sleep` is a grandchild that keeps stdout open after the shell is killed.
  Script("s.sh", "echo started; sleep 30 2>/dev/null; echo never\n");
  std::stop_source stop;
  ChildOptions o;
  o.argv = {(dir_.path() / "s.sh").string()};
  o.stop = stop.get_token();
  std::string out;
  o.on_stdout = [&](std::string_view chunk) {
    out += chunk;
    // Stopping from the callback ensures that the script is already running. Returning true leaves
    // the stop request, not the callback, as the reason to end.
    stop.request_stop();
    return true;
  };
  auto r = RunChild(o);
  ASSERT_TRUE(r.has_value()) << r.error().what();
  EXPECT_EQ(out, "started\n");
  EXPECT_EQ(DescribeExit(*r), "signal: killed");
}

}  // namespace
}  // namespace kestal::support
