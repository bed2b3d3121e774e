// The update notice against a fake registry: cache lifetime, dev builds, silence on
// every failure, and the state file's format and modes.
#include "selfupdate/notice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "selfupdate/npm.h"
#include "support/rfc3339.h"
#include "testing/fake_server.h"
#include "testing/recording_transport.h"
#include "testing/test_context.h"

namespace kestal::selfupdate {
namespace {

using std::chrono::hours;
using testing::FakeResponse;

// The fake server's routes and request counts use this path, so it has to match what
// fetchLatestNpmVersion appends to the registry address.
constexpr const char* kLatestPath = "/@kestal-network/cli/latest";

// The text is spelled out instead of calling printUpdateNotice, so a change of wording shows up as
// a failure. Pass versions without a leading "v", since the notice prints them stripped.
std::string Notice(const std::string& from, const std::string& to) {
  return "\nA new version of kestal is available: " + from + " \u2192 " + to +
         "\nRun `kestal upgrade` to update.\n";
}

// The mask drops the file type bits and keeps the permissions together with the setuid, setgid and
// sticky bits. If stat fails, the zeroed struct yields 0 after the failure has been recorded.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class NoticeTest : public ::testing::Test {
 protected:
  // Refresh must follow the environment change so that the context picks up the fake registry's
  // address. The context's own version is 1.0.10, which is why expected notices start from it.
  NoticeTest() {
    tc_.env().Set("KESTAL_NPM_REGISTRY_URL", server_.url());
    tc_.Refresh();
  }
  std::filesystem::path StateFile() const {
    return tc_.home().path() / ".kestal/update-check.json";
  }
  // The state is written by hand rather than through saveUpdateState, so reading is tested
  // independently of writing.
  void WriteState(std::chrono::system_clock::time_point at, const std::string& latest) {
    tc_.home().Write(".kestal/update-check.json", R"({"last_check":")" +
                                                      support::FormatRfc3339Nano(at) +
                                                      R"(","latest_version":")" + latest + R"("})");
  }
  // Serving the same path again replaces the earlier response; the pause test relies on this to
  // let a failing registry recover.
  void ServeLatest(const std::string& version) {
    server_.Route("GET", kLatestPath, FakeResponse{200, R"({"version":")" + version + R"("})"});
  }

  testing::FakeServer server_;
  testing::TestContext tc_;
};

TEST_F(NoticeTest, DevBuildNeitherReadsStateNorAsks) {
  tc_.ctx().settings.version = "dev";
  WriteState(tc_.clock().Now() - hours(1), "1.0.11");  // would print if it were read
  // The registry has a newer version ready as well, so silence and an empty request list together
  // show that Start returned before using either source.
  ServeLatest("1.0.11");
  checkForUpdateNotice(tc_.ctx());
  EXPECT_EQ(tc_.err(), "");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(NoticeTest, FreshCacheAnswersWithoutRequest) {
  const struct {
    const char* running;
    std::string want;
  } cases[] = {
      {"1.0.10", Notice("1.0.10", "1.0.11")},
      {"v1.0.10", Notice("1.0.10", "1.0.11")},
      {"1.0.11", ""},
      {"v1.0.11", ""},
      {"1.0.12", Notice("1.0.12", "1.0.11")},  // no ordering: any difference counts
  };
  // The registry offers a version found in none of the expected notices, so using it in place of
  // the cache would change the text as well as the request count.
  ServeLatest("9.9.9");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running);
    // A fresh context per case gives each its own home and output. The cached answer is one hour
    // old, inside the two-hour lifetime, and carries a "v" to show that both sides are stripped
    // before comparing.
    testing::TestContext tc;
    tc.env().Set("KESTAL_NPM_REGISTRY_URL", server_.url());
    tc.Refresh();
    tc.ctx().settings.version = c.running;
    tc.home().Write(".kestal/update-check.json",
                    R"({"last_check":")" + support::FormatRfc3339Nano(tc.clock().Now() - hours(1)) +
                        R"(","latest_version":"v1.0.11"})");
    checkForUpdateNotice(tc.ctx());
    EXPECT_EQ(tc.err(), c.want);
    EXPECT_EQ(tc.out(), "");
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(NoticeTest, StaleCacheAsksOnceAndRecordsTheAnswer) {
  // Three hours is past the two-hour lifetime. The registry's 1.0.9 differs from the cached
  // 1.0.11, so the notice reveals which was used, and being older than the running version it also
  // shows that no ordering is applied.
  WriteState(tc_.clock().Now() - hours(3), "1.0.11");
  ServeLatest("1.0.9");
  checkForUpdateNotice(tc_.ctx());
  EXPECT_EQ(tc_.err(), Notice("1.0.10", "1.0.9"));
  ASSERT_EQ(server_.requests(kLatestPath).size(), 1u);

  auto state = loadUpdateState(tc_.ctx().dirs);
  ASSERT_TRUE(state.has_value()) << state.error().what();
  // The recorded time is when the check started. The fake clock stands still during the request,
  // so exact equality holds.
  EXPECT_EQ(state->last_check, tc_.clock().Now());
  EXPECT_EQ(state->latest_version, "1.0.9");
  // Comparing the whole text fixes the member order, the compact form and the absence of a final
  // line end.
  EXPECT_EQ(tc_.home().Read(".kestal/update-check.json"),
            R"({"last_check":")" + support::FormatRfc3339Nano(tc_.clock().Now()) +
                R"(","latest_version":"1.0.9"})");

  // The fresh answer now serves the next run without a request.
  tc_.clock().Advance(hours(1));
  checkForUpdateNotice(tc_.ctx());
  EXPECT_EQ(server_.requests(kLatestPath).size(), 1u);
}

TEST_F(NoticeTest, UnusableStateCountsAsNeverChecked) {
  // Most of these contents cannot be loaded and are replaced by an empty state. The one with just
  // a version does load, but without last_check its age is unknown, so it is not used either.
  for (const char* content :
       {"{not json", R"({"last_check":"yesterday"})", "[]", R"({"latest_version":"1.0.11"})", ""}) {
    SCOPED_TRACE(content);
    testing::TestContext tc;
    tc.env().Set("KESTAL_NPM_REGISTRY_URL", server_.url());
    tc.Refresh();
    tc.home().Write(".kestal/update-check.json", content);
    const size_t before = server_.requests().size();
    // The registry reports the running version, so no notice is due and the request count is what
    // proves the check happened. It is compared with the count before, because the server is
    // shared by the rounds.
    ServeLatest("1.0.10");
    checkForUpdateNotice(tc.ctx());
    EXPECT_EQ(server_.requests().size(), before + 1);
    EXPECT_EQ(tc.err(), "");
  }
}

TEST_F(NoticeTest, FailuresAreSilentAndKeepTheState) {
  // The 2020 date makes the cache stale, so a request is made in each case. The compact form lets
  // the expected result below be built by plain string editing.
  const std::string old_state = R"({"last_check":"2020-01-01T00:00:00Z","latest_version":"1.0.8"})";
  const struct {
    const char* name;
    FakeResponse response;
    bool closed_port;
  } cases[] = {
      {"unreachable", {}, true},
      {"server error", FakeResponse{503, R"({"version":"1.0.11"})"}, false},
      {"not json", FakeResponse{200, "<html>"}, false},
      {"version not a string", FakeResponse{200, R"({"version":11})"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeServer server;
    server.Route("GET", kLatestPath, c.response);
    testing::TestContext tc;
    // For the unreachable case the registry address is left at the context's default, so the
    // request does not go to this server.
    if (!c.closed_port) {
      tc.env().Set("KESTAL_NPM_REGISTRY_URL", server.url());
      tc.Refresh();
    }
    tc.home().Write(".kestal/update-check.json", old_state);
    checkForUpdateNotice(tc.ctx());
    EXPECT_EQ(tc.err(), "");
    EXPECT_EQ(tc.out(), "");
    // The members an older version reads stay as they were; the failure is added.
    const std::string failed = support::FormatRfc3339Nano(tc.clock().Now());
    // Cutting off the closing brace and appending the new member mirrors saveFailedCheck, which
    // keeps the existing members in order and adds the failure time last.
    EXPECT_EQ(
        tc.home().Read(".kestal/update-check.json"),
        old_state.substr(0, old_state.size() - 1) + R"(,"last_failed_check":")" + failed + R"("})");
    auto state = loadUpdateState(tc.ctx().dirs);
    ASSERT_TRUE(state.has_value()) << state.error().what();
    EXPECT_EQ(state->latest_version, "1.0.8");
    EXPECT_EQ(state->last_failed_check, tc.clock().Now());
  }
}

TEST_F(NoticeTest, AfterAFailedCheckTheRegistryRestsForAWhile) {
  // With no state file yet the first check asks, and the failure it records starts the one-hour
  // pause.
  server_.Route("GET", kLatestPath, FakeResponse{503, "busy"});
  checkForUpdateNotice(tc_.ctx());
  ASSERT_EQ(server_.requests(kLatestPath).size(), 1u);

  // The clock is now 59 minutes past the failure, still within the pause. The two minutes added
  // below make it 61, and the registry is asked again.
  tc_.clock().Advance(kFailedCheckPause - std::chrono::minutes(1));
  checkForUpdateNotice(tc_.ctx());
  EXPECT_EQ(server_.requests(kLatestPath).size(), 1u) << "asked again during the pause";

  ServeLatest("1.0.11");
  tc_.clock().Advance(std::chrono::minutes(2));
  checkForUpdateNotice(tc_.ctx());
  EXPECT_EQ(server_.requests(kLatestPath).size(), 2u);
  EXPECT_EQ(tc_.err(), Notice("1.0.10", "1.0.11"));
  // Success replaces the record: the failure is forgotten.
  EXPECT_EQ(tc_.home().Read(".kestal/update-check.json"),
            R"({"last_check":")" + support::FormatRfc3339Nano(tc_.clock().Now()) +
                R"(","latest_version":"1.0.11"})");

  // A failure dated in the future (a clock set back) does not silence the check forever.
  tc_.home().Write(".kestal/update-check.json",
                   R"({"last_failed_check":")" +
                       support::FormatRfc3339Nano(tc_.clock().Now() + hours(24 * 365)) + R"("})");
  // Start applies the pause only to failures dated no later than now. Without that second
  // condition a record one year ahead would block requests for that whole year.
  checkForUpdateNotice(tc_.ctx());
  EXPECT_EQ(server_.requests(kLatestPath).size(), 3u);
}

TEST_F(NoticeTest, ASlowRegistryDoesNotHoldTheCommand) {
  // The handler takes 1500 ms against a wait of 100 ms, so the answer cannot arrive before Finish
  // gives up.
  server_.Route("GET", kLatestPath, [](const testing::RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return FakeResponse{200, R"({"version":"1.0.11"})"};
  });
  // The stale version differs from the running one, so falling back to it after the timeout would
  // print a notice and fail the test.
  WriteState(tc_.clock().Now() - hours(3), "1.0.9");
  const std::string before = tc_.home().Read(".kestal/update-check.json");
  {
    // The inner scope matters: the destructor joins the request thread, so the state file is read
    // below only after the late answer has been written.
    UpdateCheck check;
    check.Start(tc_.ctx());
    const auto started = std::chrono::steady_clock::now();
    check.Finish(tc_.ctx(), std::chrono::milliseconds(100));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    // The limit of 1000 ms leaves a slow machine plenty of room yet stays below the handler's 1500
    // ms, so it still tells a bounded wait from a full one.
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
    EXPECT_TRUE(check.Pending());
    EXPECT_EQ(tc_.err(), "") << "no notice from a stale cache or a late answer";
  }
  // The late answer is recorded when it comes, for the next command's notice.
  EXPECT_NE(tc_.home().Read(".kestal/update-check.json"), before);
  EXPECT_EQ(tc_.home().Read(".kestal/update-check.json"),
            R"({"last_check":")" + support::FormatRfc3339Nano(tc_.clock().Now()) +
                R"(","latest_version":"1.0.11"})");
}

TEST_F(NoticeTest, TheCheckRunsWhileTheCommandDoes) {
  server_.Route("GET", kLatestPath, [](const testing::RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return FakeResponse{200, R"({"version":"1.0.11"})"};
  });
  UpdateCheck check;
  check.Start(tc_.ctx());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the handler's work
  // The answer came while the command worked, so the short wait finds it.
  check.Finish(tc_.ctx(), std::chrono::milliseconds(100));
  // Pending is false because Finish took the answer, joined the thread and dropped the shared
  // flight.
  EXPECT_FALSE(check.Pending());
  EXPECT_EQ(tc_.err(), Notice("1.0.10", "1.0.11"));
  EXPECT_EQ(loadUpdateState(tc_.ctx().dirs)->latest_version, "1.0.11");
}

TEST_F(NoticeTest, StateFileModes) {
  ServeLatest("1.0.11");
  checkForUpdateNotice(tc_.ctx());
  EXPECT_EQ(ModeOf(tc_.home().path() / ".kestal"), 0755u);
  EXPECT_EQ(ModeOf(StateFile()), 0644u);
  EXPECT_EQ(tc_.home().Read(".kestal/update-check.json").back(), '}') << "no final line end";

  // An existing file keeps its mode when rewritten.
  ::chmod(StateFile().c_str(), 0600);
  // Three hours make the cache stale again, so the second check has to rewrite the file. The
  // request count confirms that it did, without which an unchanged mode would prove nothing.
  tc_.clock().Advance(hours(3));
  checkForUpdateNotice(tc_.ctx());
  EXPECT_EQ(server_.requests(kLatestPath).size(), 2u);
  EXPECT_EQ(ModeOf(StateFile()), 0600u);
}

TEST_F(NoticeTest, WithoutHomeTheNoticeStillShowsButNothingIsSaved) {
  // Without a home there is no state path: loading fails and counts as no earlier check, so the
  // registry is asked, and saving stops before it touches the disk.
  tc_.env().Set("HOME", "");
  tc_.Refresh();
  ServeLatest("1.0.11");
  EXPECT_FALSE(updateCheckFile(tc_.ctx().dirs).has_value());
  checkForUpdateNotice(tc_.ctx());
  EXPECT_EQ(tc_.err(), Notice("1.0.10", "1.0.11"));
  // The relative path checks the working directory, where a state path built from an empty home
  // would end up.
  EXPECT_FALSE(std::filesystem::exists(".kestal"));
}

TEST(NpmRegistry, LatestRequestIsBoundedByFiveSeconds) {
  // The recording transport keeps the request it was given, so its address, method and timeout can
  // be inspected without a network.
  testing::RecordingTransport http(R"({"version":"1.0.11"})");
  auto v = fetchLatestNpmVersion(http, "https://registry.example");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "1.0.11");
  ASSERT_EQ(http.requests.size(), 1u);
  EXPECT_EQ(http.requests[0].url, "https://registry.example/@kestal-network/cli/latest");
  EXPECT_EQ(http.requests[0].method, "GET");
  EXPECT_EQ(http.requests[0].timeout, std::chrono::seconds(5));
}

TEST(NpmRegistry, LatestErrors) {
  // `want` is just the start of the message, as the parser's text may continue. The 404 has a
  // valid JSON body, so its message shows that the status is judged before the content.
  const struct {
    FakeResponse response;
    std::string want;
  } cases[] = {
      {FakeResponse{404, "{}"}, "npm registry returned 404"},
      {FakeResponse{200, "[1]"}, "parse npm response: json: cannot unmarshal array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    testing::FakeServer server;
    server.Route("GET", kLatestPath, c.response);
    support::CurlTransport http;
    auto v = fetchLatestNpmVersion(http, server.url());
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().what().starts_with(c.want)) << v.error().what();
  }
}

}  // namespace
}  // namespace kestal::selfupdate
