// Platform API client against a loopback fake backend.
#include "platform/api_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fake_server.h"

namespace kestal::platform {
namespace {

using testing::FakeResponse;
using testing::FakeServer;

// Runs the client over real HTTP against a local fake server and checks both what it sends and
// what it makes of the answers. A table of error answers, one ErrorCase per row, is driven through
// Get and DoJSON alike, since both must report the same error. The other tests read back the
// requests the server recorded to check address, query, headers and body, and tell a server's
// error answer from a transport or parse failure by whether the error holds an APIError.
struct ErrorCase {
  const char* name;
  FakeResponse response;
  const char* text;  // the error's message
  const char* code;
  const char* details;  // compact JSON, "" = absent
  int retry_after = 0;
};

TEST(APIError, ClassifiesEveryErrorBody) {
  // In each row, text is expected both from the returned Error and from APIError::Error(). The
  // status text already includes the number, so an empty 502 answer reads "HTTP 502: 502 Bad
  // Gateway". The body "{}" is an object without a message, so the raw body itself becomes the
  // message.
  const ErrorCase cases[] = {
      {"error string wins over message",
       {400, R"({"error":"invalid_card","message":"bad"})"},
       "HTTP 400: invalid_card",
       "",
       ""},
      {"error object with message, code and details",
       {409, R"({"error":{"message":"name taken"},"code":"conflict","details":{"field":"name"}})"},
       "HTTP 409 conflict: name taken",
       "conflict",
       R"({"field":"name"})"},
      {"error object without message falls back to message",
       {422, R"({"error":{"reason":1},"message":"too long"})"},
       "HTTP 422: too long",
       "",
       ""},
      {"non-string error gives no message",
       {400, R"({"error":7,"message":"m"})"},
       "HTTP 400: m",
       "",
       ""},
      {"retry-after seconds",
       {429, R"({"message":"slow down"})", "application/json", {{"Retry-After", "30"}}},
       "HTTP 429: slow down",
       "",
       "",
       30},
      {"retry-after date ignored",
       {429, "", "application/json", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}},
       "HTTP 429: 429 Too Many Requests",
       "",
       "",
       0},
      {"retry-after fraction ignored",
       {429, "{}", "application/json", {{"Retry-After", "1.5"}}},
       "HTTP 429: {}",
       "",
       "",
       0},
      {"empty body gives the status text", {502, ""}, "HTTP 502: 502 Bad Gateway", "", ""},
      {"blank body gives the status text",
       {503, " \t\r\n"},
       "HTTP 503: 503 Service Unavailable",
       "",
       ""},
      {"plain text is trimmed",
       {500, " upstream down \n", "text/plain"},
       "HTTP 500: upstream down",
       "",
       ""},
      {"JSON array is not an error object", {400, "[1,2]"}, "HTTP 400: [1,2]", "", ""},
      {"details may be any value",
       {400, R"({"code":"x","message":"m","details":[1,"a"]})"},
       "HTTP 400 x: m",
       "x",
       R"([1,"a"])"},
  };
  FakeServer server;
  support::CurlTransport http;
  // An empty key, since these cases do not look at authorization.
  const Client client = NewClient(http, server.url(), "");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each row gets a path of its own, so its route cannot clash with that of an earlier row.
    const std::string path = "/case" + std::to_string(i);
    server.Route("GET", path, c.response);
    // The first pass uses Get and the second DoJSON without a target; the latter must still build
    // the full error.
    for (int via_do_json = 0; via_do_json < 2; ++via_do_json) {
      const Error err = via_do_json != 0 ? client.DoJSON("GET", path, nullptr, nullptr).error()
                                         : client.Get(path, {}).error();
      EXPECT_EQ(err.what(), c.text);
      const APIError* api = err.Find<APIError>();
      // ASSERT rather than EXPECT, because the pointer is dereferenced below and a null one has to
      // end the test.
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->status_code, c.response.status);
      EXPECT_EQ(api->code, c.code);
      EXPECT_EQ(api->Error(), c.text);
      EXPECT_EQ(api->retry_after, std::chrono::seconds(c.retry_after));
      // An empty string in the table means the member is absent, which must show as a null
      // pointer. Otherwise the compact dump is compared, so the JSON type counts as well.
      if (std::string(c.details).empty()) {
        EXPECT_EQ(api->details, nullptr);
      } else {
        ASSERT_NE(api->details, nullptr);
        EXPECT_EQ(api->details->dump(), c.details);
      }
    }
  }
}

TEST(Client, GetSendsHeadersAndSortedQuery) {
  FakeServer server;
  server.Route("GET", "/prefix/api/v1/registry/suggest", FakeResponse{200, R"({"ok":true})"});
  support::CurlTransport http;
  // The two trailing slashes must go while the path prefix stays.
  const Client keyed = NewClient(http, server.url() + "/prefix//", "sk_test");
  EXPECT_EQ(keyed.base_url, server.url() + "/prefix");

  // The keys are given out of order on purpose: the server must see field, limit, q. The value "a
  // b&c" must arrive as "a+b%26c", because a bare "&" would start a new parameter.
  auto resp = keyed.Get("/api/v1/registry/suggest",
                        {{"q", "a b&c"}, {"field", "agentname"}, {"limit", "10"}});
  ASSERT_TRUE(resp) << resp.error().what();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, R"({"ok":true})");

  const Client anonymous = NewClient(http, server.url() + "/prefix", "");
  // An empty query on the same route checks that no "?" is left at the end of the address.
  ASSERT_TRUE(anonymous.Get("/api/v1/registry/suggest", {}));

  const auto reqs = server.requests();
  // The indexing below needs both requests: the first is the keyed one, the second the anonymous
  // one.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query, "field=agentname&limit=10&q=a+b%26c");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer sk_test");
  EXPECT_EQ(reqs[0].Header("kestal-protocol-version"), "2026-05-01");
  EXPECT_EQ(reqs[0].Header("content-type"), "");
  EXPECT_EQ(reqs[1].target, "/prefix/api/v1/registry/suggest");  // no "?" at all
  // Counting entries tells a header that was not sent from one sent with an empty value.
  EXPECT_EQ(reqs[1].headers.count("authorization"), 0u);
  EXPECT_EQ(reqs[1].Header("kestal-protocol-version"), "2026-05-01");
}

TEST(Client, DoJSONEncodesBodyAndDecodesResponse) {
  FakeServer server;
  server.Route("POST", "/api/v1/registry/agents", FakeResponse{201, R"({"agentId":"a1"})"});
  server.Route("DELETE", "/empty", FakeResponse{204, ""});
  server.Route("GET", "/notjson", FakeResponse{200, "<html>"});
  support::CurlTransport http;
  const Client client = NewClient(http, server.url(), "k");

  // ordered_json keeps "name" ahead of "alpha"; plain json would sort them the other way round and
  // the body check below would fail.
  nlohmann::ordered_json body;
  body["name"] = "a<b>";
  body["alpha"] = 1;
  nlohmann::json out;
  ASSERT_TRUE(client.DoJSON("POST", "/api/v1/registry/agents", body, &out));
  EXPECT_EQ(out["agentId"], "a1");
  const auto posted = server.requests("/api/v1/registry/agents");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, R"({"name":"a\u003cb\u003e","alpha":1})");
  EXPECT_EQ(posted[0].Header("content-type"), "application/json");
  EXPECT_EQ(posted[0].Header("authorization"), "Bearer k");

  // No target: an empty 2xx body is fine; with a target it is the decoder's end of input.
  EXPECT_TRUE(client.DoJSON("DELETE", "/empty", nullptr, nullptr));
  // The same 204 answer that passed above now fails, because a target asks for a value to decode.
  auto empty = client.DoJSON("DELETE", "/empty", nullptr, &out);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().what(), "EOF");
  EXPECT_EQ(server.requests("/empty")[0].Header("content-type"), "");

  // The status is 200, so the failure comes from parsing and must not carry an APIError.
  auto bad = client.DoJSON("GET", "/notjson", nullptr, &out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Find<APIError>(), nullptr);
}

TEST(Client, TransportErrorsAreReturnedUnwrapped) {
  support::CurlTransport http;
  // The connection has to fail, so this test relies on no HTTP server listening on that loopback
  // port.
  const Client client = NewClient(http, "http://127.0.0.1:9", "");
  auto resp = client.Get("/x", {});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Find<APIError>(), nullptr);
  // Only the start is compared, because the rest is the transport's own reason for the failure.
  EXPECT_TRUE(resp.error().what().starts_with("Get \"http://127.0.0.1:9/x\": "))
      << resp.error().what();
}

}  // namespace
}  // namespace kestal::platform
