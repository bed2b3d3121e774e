// The libcurl transport against a loopback server.
#include "support/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/fake_server.h"
#include "testing/raw_server.h"

namespace kestal::support {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using testing::RecordedRequest;

// Exercises the libcurl transport over real loopback sockets, then the text helpers beside it.
// Apart from the refused connection, the transport tests start a scripted server, send one or more
// requests through a CurlTransport and look at which side of the Expected came back: a response
// for an HTTP status, an error for a transfer that was cut short. The timing tests run on the wall
// clock, so their sleeps and limits are spaced far enough apart to show which event ended the
// transfer. The last two tests need no server.
TEST(CurlTransport, SendsMethodHeadersBodyAndReadsResponse) {
  FakeServer server;
  server.Route("POST", "/v1/things",
               FakeResponse{201, R"({"ok":true})", "application/json", {{"X-Reply", "yes"}}});
  CurlTransport http;
  HttpRequest req;
  req.method = "POST";
  req.url = server.url() + "/v1/things?b=2&a=1";
  req.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
  req.body = R"({"name":"x"})";
  auto resp = http.Send(req);
  ASSERT_TRUE(resp) << resp.error().what();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->status_text, "201 Created");
  EXPECT_EQ(resp->body, R"({"ok":true})");
  // The lower-case name finds the header the route set as X-Reply, since lookup ignores case.
  EXPECT_EQ(resp->Header("x-reply"), "yes");
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  // The query arrives with b still ahead of a, so the transport must pass the URL's query on
  // without sorting it.
  EXPECT_EQ(got[0].query, "b=2&a=1");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer k");
  EXPECT_EQ(got[0].Header("Expect"), "") << "no 100-continue round trip";
  EXPECT_EQ(got[0].body, R"({"name":"x"})");
}

TEST(CurlTransport, HttpErrorsAreResponsesNotErrors) {
  FakeServer server;
  server.Route("GET", "/missing", FakeResponse{404, "nope", "text/plain"});
  CurlTransport http;
  auto resp = http.Send({.url = server.url() + "/missing"});
  // A 404 fills the response like a 200 does. The assert comes first because the status and body
  // exist only when the Expected holds a value.
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, "nope");
}

TEST(CurlTransport, RefusedConnectionNamesMethodAndUrl) {
  CurlTransport http;
  // Relies on nothing listening on loopback port 9, so the connect is refused. The error spells
  // the method as "Delete" although the request says "DELETE".
  auto resp = http.Send({.method = "DELETE", .url = "http://127.0.0.1:9/x"});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().what().starts_with("Delete \"http://127.0.0.1:9/x\": "))
      << resp.error().what();
}

TEST(CurlTransport, BodyLimitAndTimeout) {
  FakeServer server;
  // The body is 100 times the 1000-byte limit used below. Going over the limit has to fail the
  // request, not return a shortened body.
  server.Route("GET", "/big", FakeResponse{200, std::string(100000, 'x'), "text/plain"});
  server.Route("GET", "/slow", [](const RecordedRequest&) {
    // Sleeping 1500 ms keeps the reply well behind the 200 ms whole-transfer timeout. The default
    // idle limit of 30 s is too long to be what ends this request.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return FakeResponse{200, "late", "text/plain"};
  });
  CurlTransport http;
  auto big = http.Send({.url = server.url() + "/big", .max_body_bytes = 1000});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().what().find("exceeds 1000 bytes"), std::string::npos);
  auto slow = http.Send({.url = server.url() + "/slow", .timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrorKind::kTimeout)) << slow.error().what();
}

TEST(CurlTransport, CancellationEndsTheTransfer) {
  FakeServer server;
  server.Route("GET", "/wait", [](const RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    return FakeResponse{200, "late", "text/plain"};
  });
  CurlTransport http;
  CancelToken cancel;
  // Send blocks the calling thread, so the token has to be tripped from a second one, 100 ms in.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.Cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto resp = http.Send({.url = server.url() + "/wait", .cancel = &cancel});
  // Join before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrorKind::kCanceled)) << resp.error().what();
  // The bound lies between the cancel at about 100 ms and the reply at 2000 ms, so a transfer that
  // merely waited for the answer would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
}

TEST(CurlTransport, ASilentServerEndsTheRequestAfterTheIdleLimit) {
  testing::RawServer silent;
  const auto limit = std::chrono::milliseconds(300);
  CurlTransport http(limit);
  const auto started = std::chrono::steady_clock::now();
  // No timeout is set on the request, so the 300 ms given to the transport's constructor is the
  // limit that applies.
  auto resp = http.Send({.method = "POST", .url = silent.url() + "/v1/x", .body = "{}"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrorKind::kTimeout)) << resp.error().what();
  EXPECT_EQ(resp.error().what(), "Post \"" + silent.url() + "/v1/x\": no data received for 300ms");
  // The lower bound catches a transfer given up before the full limit of silence has passed.
  EXPECT_GE(took, limit);
  // libcurl looks at a quiet transfer about once a second.
  EXPECT_LT(took, limit + std::chrono::seconds(5));

  // A request's own limit wins over the transport's.
  auto own =
      CurlTransport(std::chrono::hours(1))
          .Send({.url = silent.url() + "/y", .idle_timeout = std::chrono::milliseconds(1500)});
  // The transport's own limit is an hour here, so ending at all shows that the request's 1500 ms
  // was used. The message writes it as 1.5s, while 300 ms above stays in milliseconds.
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().what(), "Get \"" + silent.url() + "/y\": no data received for 1.5s");
}

TEST(CurlTransport, IdleLimitDoesNotCutAnAnswerThatKeepsComing) {
  // Ten pieces 200 ms apart: two seconds in all, never a whole second of silence.
  testing::RawServer slow(testing::RawServer::Reply(std::string(5000, 'x'), "text/plain"),
                          std::chrono::milliseconds(200));
  auto resp = CurlTransport(std::chrono::seconds(1)).Send({.url = slow.url() + "/ok"});
  // Each piece restarts the count of silence. Were the one-second limit applied to the whole
  // transfer, this two-second answer would fail.
  ASSERT_TRUE(resp) << resp.error().what();
  EXPECT_EQ(resp->body, std::string(5000, 'x'));
}

TEST(IdleTimeoutSetting, ParsesPositiveSeconds) {
  using std::chrono::milliseconds;
  // Surrounding blanks are accepted, exponents are not. "0.0001" is positive but amounts to 0.1
  // ms, less than the smallest step of the result, and a zero limit would mean "use the default"
  // in a request.
  const std::vector<std::pair<std::string, std::optional<milliseconds>>> cases = {
      {"30", milliseconds(30000)}, {" 2.5 ", milliseconds(2500)},
      {"0.2", milliseconds(200)},  {"0", std::nullopt},
      {"-1", std::nullopt},        {"1e3", std::nullopt},
      {"ten", std::nullopt},       {"", std::nullopt},
      {"1.2.3", std::nullopt},     {"0.0001", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(ParseIdleTimeout(text), want) << text;
  }
}

TEST(FormEncoding, EscapesLikeGo) {
  // In a query a space becomes '+', é is escaped as its two UTF-8 bytes C3 and A9, and '~' stays
  // as it is.
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  // A path segment needs %20, because '+' stands for a space only in form encoding.
  EXPECT_EQ(PathEscape("a b"), "a%20b");
  // The fields keep the order given: sorting would put code ahead of grant_type.
  EXPECT_EQ(EncodeForm({{"grant_type", "authorization_code"}, {"code", "x y"}}),
            "grant_type=authorization_code&code=x+y");
}

}  // namespace
}  // namespace kestal::support
