// The retry rules and loop against a scripted transport and a fake clock.
#include "support/retry.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace kestal::support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The body repeats the status, so a test can tell which scripted answer came back.
Expected<HttpResponse> Status(int status, Headers headers = {}) {
  HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = "body " + std::to_string(status);
  return r;
}

// Only reached_server varies; `permanent` keeps its default, which the retry rules must see as
// false for these failures to be retried.
Expected<HttpResponse> Broken(bool reached_server) {
  return Fail(Error::WithDetail("Post \"http://x/\": connection reset",
                                TransportFailure{.reached_server = reached_server}));
}

// Answers from a script, one per send; records how many sends there were.
class ScriptedTransport final : public HttpTransport {
 public:
  // The script needs at least one entry, because Send reads the front without checking.
  explicit ScriptedTransport(std::vector<Expected<HttpResponse>> script)
      : script_(script.begin(), script.end()) {}
  Expected<HttpResponse> Send(const HttpRequest&) override {
    ++sends;
    auto next = script_.front();
    // The last entry is never removed, so a script of one answer repeats for as long as the loop
    // asks. That is how the tests model a failure that does not go away.
    if (script_.size() > 1) {
      script_.pop_front();
    }
    return next;
  }
  int sends = 0;

 private:
  std::deque<Expected<HttpResponse>> script_;
};

// The two kinds differ in three rows: 502, 504 and a reset after sending, where the server may
// already have acted. The canceled row carries a TransportFailure as well, which checks that
// cancellation takes precedence over it.
TEST(Retry, WhichOutcomesAreTriedAgain) {
  const struct {
    const char* name;
    Expected<HttpResponse> outcome;
    bool safe;
    bool untouched;
  } cases[] = {
      {"200", Status(200), false, false},
      {"400", Status(400), false, false},
      {"401", Status(401), false, false},
      {"404", Status(404), false, false},
      {"500", Status(500), false, false},
      {"429", Status(429), true, true},
      {"502", Status(502), true, false},
      {"503", Status(503), true, true},
      {"504", Status(504), true, false},
      {"reset after sending", Broken(true), true, false},
      {"refused", Broken(false), true, true},
      {"canceled",
       Fail(Error::WithDetail("context canceled", TransportFailure{}, ErrorKind::kCanceled)), false,
       false},
      {"answer too large", Fail(Error::WithDetail("too big", TransportFailure{.permanent = true})),
       false, false},
      {"not a transport failure", Fail(Error("load libcurl: missing")), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShouldRetry(Repeat::kSafe, c.outcome), c.safe);
    EXPECT_EQ(ShouldRetry(Repeat::kUntouched, c.outcome), c.untouched);
  }
}

// `attempt` is the number of the try that just failed. Attempt 4 doubles 250 three times to 2000,
// and attempt 2 at jitter 0.5 takes three quarters of 500, which is 375. Attempt 40 stops at the
// 8000 limit and jitter 0 halves it to 4000. A date or "1.5" in Retry-After falls back to the
// back-off, and the 503 row ignores its header.
TEST(Retry, BackOffDoublesWithJitterAndHonoursRetryAfterUpToTheCap) {
  const RetryPolicy policy;  // 250 ms first, 8 s most, Retry-After up to 30 s
  const struct {
    int attempt;
    Expected<HttpResponse> outcome;
    double jitter;
    milliseconds want;
  } cases[] = {
      {1, Status(503), 0.0, milliseconds(125)},
      {1, Status(503), 1.0, milliseconds(250)},
      {2, Status(503), 0.5, milliseconds(375)},
      {4, Broken(true), 1.0, milliseconds(2000)},
      {9, Status(502), 1.0, milliseconds(8000)},
      {40, Status(502), 0.0, milliseconds(4000)},
      {1, Status(429, {{"Retry-After", "7"}}), 0.0, seconds(7)},
      {1, Status(429, {{"retry-after", "120"}}), 0.0, seconds(30)},
      {2, Status(429, {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}), 1.0, milliseconds(500)},
      {2, Status(429, {{"Retry-After", "1.5"}}), 1.0, milliseconds(500)},
      {1, Status(503, {{"Retry-After", "9"}}), 1.0, milliseconds(250)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(RetryDelay(policy, c.attempt, c.outcome, c.jitter), c.want);
  }
}

// Shares one fake clock, cancel token and request among the runs of a test. The request points at
// the fixture's own token, so canceling that token reaches the loop's waits.
class RetryLoop : public ::testing::Test {
 protected:
  Expected<HttpResponse> Run(ScriptedTransport& http, Repeat repeat) {
    const auto before = clock_.Now();
    // Jitter fixed at 1.0 leaves each delay unscaled, so the totals below are exact. The empty
    // braces select the default policy of five tries.
    auto out = SendWithRetries(http, clock_, request_, repeat, {}, [] { return 1.0; });
    // Time passed on the fake clock during this run alone; the next Run overwrites it.
    waited_ = std::chrono::duration_cast<milliseconds>(clock_.Now() - before);
    return out;
  }
  FakeClock clock_{std::chrono::system_clock::time_point{}};
  CancelToken cancel_;
  HttpRequest request_{.method = "POST", .url = "http://x/", .cancel = &cancel_};
  milliseconds waited_{0};
};

TEST_F(RetryLoop, TransientFailuresAreRiddenOut) {
  ScriptedTransport http(
      {Broken(true), Status(503), Status(429, {{"Retry-After", "3"}}), Status(200)});
  auto out = Run(http, Repeat::kSafe);
  ASSERT_TRUE(out) << out.error().what();
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(http.sends, 4);
  // The third wait would have been 1000 ms, but the 429's Retry-After of 3 s takes its place.
  EXPECT_EQ(waited_, milliseconds(250 + 500 + 3000));
}

// Five sends have four waits between them: nothing is waited after the last try, since no send
// follows. Both a status and a transport error come back as the last try left them.
TEST_F(RetryLoop, TheBudgetEndsWithTheLastAnswer) {
  ScriptedTransport http({Status(503)});
  auto out = Run(http, Repeat::kSafe);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 503);
  EXPECT_EQ(out->body, "body 503");
  EXPECT_EQ(http.sends, 5);
  EXPECT_EQ(waited_, milliseconds(250 + 500 + 1000 + 2000));

  ScriptedTransport broken({Broken(true)});
  auto failed = Run(broken, Repeat::kSafe);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "Post \"http://x/\": connection reset");
  EXPECT_EQ(broken.sends, 5);
}

// The 201 queued behind each first failure would be returned if the loop wrongly sent again, so
// the send count and the outcome both reveal a repeat.
TEST_F(RetryLoop, ACreatingRequestIsNotRepeatedAfterItMayHaveArrived) {
  ScriptedTransport reset({Broken(true), Status(201)});
  auto out = Run(reset, Repeat::kUntouched);
  EXPECT_FALSE(out);
  EXPECT_EQ(reset.sends, 1);

  ScriptedTransport gateway({Status(502), Status(201)});
  EXPECT_EQ(Run(gateway, Repeat::kUntouched)->status, 502);
  EXPECT_EQ(gateway.sends, 1);

  // A refused connection never reached the server and a 503 says it did not act, so both allow
  // another try and the third send gets the 201.
  ScriptedTransport refused({Broken(false), Status(503), Status(201)});
  EXPECT_EQ(Run(refused, Repeat::kUntouched)->status, 201);
  EXPECT_EQ(refused.sends, 3);
}

TEST_F(RetryLoop, CancellationEndsTheWait) {
  ScriptedTransport http({Status(503), Status(200)});
  // The token is canceled before the run, but the scripted transport does not look at it. The
  // first send therefore happens, the wait after the 503 fails, and the queued 200 is never
  // fetched.
  cancel_.Cancel();
  auto out = Run(http, Repeat::kSafe);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(ErrorKind::kCanceled)) << out.error().what();
  EXPECT_EQ(http.sends, 1);
}

}  // namespace
}  // namespace kestal::support
