// Agent-name suggestions against a loopback registry.
#include "publish/suggest.h"

#include <gtest/gtest.h>

#include "testing/fake_server.h"

namespace kestal::publish {
namespace {

using testing::FakeResponse;
using testing::FakeServer;

// Calls Agents against a loopback FakeServer and checks both the list it returns and the requests
// the server recorded. Where a server is used, its route is registered first and the client is
// then built over a CurlTransport aimed at the server's URL. Table cases share one server, so its
// request log grows from case to case. A failure is told from an empty answer by has_value(), and
// an HTTP status failure from a decoding or transport one by looking for a platform::APIError
// inside the error.
constexpr const char* kSuggestPath = "/api/v1/registry/suggest";

TEST(Agents, ShortQueriesAndNoClientSendNothing) {
  FakeServer server;
  // The route would answer with a named agent, so a request that slipped through would show up in
  // the list as well as in the log.
  server.Route("GET", kSuggestPath, FakeResponse{200, R"({"agents":[{"agentName":"x"}]})"});
  support::CurlTransport http;
  const platform::Client client = platform::NewClient(http, server.url(), "key");
  // The minimum length counts bytes: "" has 0 and "t" has 1. "\xc3" also has 1, being the lead
  // byte of a two-byte UTF-8 character without its second byte.
  for (const char* query : {"", "t", "\xc3"}) {
    SCOPED_TRACE(query);
    const auto got = Agents(nullptr, &client, query);
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_TRUE(got->empty());
  }
  // The query is long enough here, so the null client alone accounts for the empty list.
  const auto without_client = Agents(nullptr, nullptr, "translator");
  ASSERT_TRUE(without_client.has_value());
  EXPECT_TRUE(without_client->empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST(Agents, SendsTheQueryAndKeepsNamedEntriesInOrder) {
  FakeServer server;
  // Three of the six entries survive. A missing name, an empty name and a null entry are dropped
  // without an error, and a missing or null displayName becomes "". The keys "total" and "extra"
  // have no effect.
  server.Route("GET", kSuggestPath, FakeResponse{200, R"({"agents":[
                   {"agentName":"translator","displayName":"Translator Pro"},
                   {"displayName":"No name"},
                   {"agentName":"","displayName":"Empty name"},
                   null,
                   {"agentName":"trivia"},
                   {"agentName":"tr_bot","displayName":null,"extra":1}
                 ],"total":4})"});
  support::CurlTransport http;

  struct Case {
    const char* key;
    const char* query;
    const char* target;
    const char* authorization;
  };
  // The second query shows the form encoding: the space becomes "+", "&" becomes %26, so it cannot
  // start a new parameter, and the two UTF-8 bytes of "é" become %C3%A9. Its empty key must leave
  // the Authorization header empty, not a bare "Bearer ".
  const Case cases[] = {
      {"sk_live_1", "tr", "/api/v1/registry/suggest?field=agentname&limit=10&q=tr",
       "Bearer sk_live_1"},
      {"", "a b&c=d/é",
       "/api/v1/registry/"
       "suggest?field=agentname&limit=10&q=a+b%26c%3Dd%2F%C3%A9",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The base URL gets a trailing slash, yet the expected target starts with a single "/api", so
    // joining the two must not double it.
    const platform::Client client = platform::NewClient(http, server.url() + "/", c.key);
    const auto got = Agents(nullptr, &client, c.query);
    ASSERT_TRUE(got.has_value()) << got.error().what();
    const std::vector<AgentSuggestion> want = {
        {"translator", "Translator Pro"}, {"trivia", ""}, {"tr_bot", ""}};
    EXPECT_EQ(*got, want);
    // The log still holds the requests of earlier cases; the last one belongs to this case.
    const auto request = server.requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.Header("Authorization"), c.authorization);
    EXPECT_EQ(request.Header("Kestal-Protocol-Version"), "2026-05-01");
  }
}

TEST(Agents, FailuresAreErrorsNotEmptyLists) {
  struct Case {
    const char* name;
    FakeResponse response;
    // Compared as a prefix, so "decode suggestions: " leaves the JSON parser's own wording open.
    const char* error;
    int api_status;  // 0: not an APIError
  };
  // The 401 body supplies the text after the status, while the empty 503 body falls back to the
  // standard reason phrase.
  const Case cases[] = {
      {"expired key",
       {401, R"({"error":"unauthorized","message":"key expired"})"},
       "HTTP 401: unauthorized",
       401},
      {"server error", {503, ""}, "HTTP 503: 503 Service Unavailable", 503},
      {"not JSON", {200, "<html>"}, "decode suggestions: ", 0},
      {"not an object", {200, "[]"}, "decode suggestions: the response is not an object", 0},
      {"agents not a list",
       {200, R"({"agents":{}})"},
       "decode suggestions: agents is not a list",
       0},
      {"entry not an object",
       {200, R"({"agents":["x"]})"},
       "decode suggestions: an agent entry is not an object",
       0},
      {"name not a string",
       {200, R"({"agents":[{"agentName":5}]})"},
       "decode suggestions: cannot unmarshal number into field agentName of type string",
       0},
  };
  FakeServer server;
  FakeResponse current;
  // The handler reads current when a request arrives, so assigning it before a call changes the
  // answer without a new route.
  server.Route("GET", kSuggestPath,
               [&current](const testing::RecordedRequest&) { return current; });
  support::CurlTransport http;
  const platform::Client client = platform::NewClient(http, server.url(), "k");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = c.response;
    const auto got = Agents(nullptr, &client, "tr");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().what().substr(0, std::string(c.error).size()), c.error);
    const auto* api = got.error().Find<platform::APIError>();
    if (c.api_status == 0) {
      EXPECT_EQ(api, nullptr);
    } else {
      // Stops the test on null, because the next line dereferences the pointer.
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->status_code, c.api_status);
    }
  }

  // An empty document is a valid answer with no agents.
  current = FakeResponse{200, "{}"};
  // A missing agents key counts as an empty list, unlike {"agents":{}} above, which has the key
  // with the wrong type.
  const auto empty = Agents(nullptr, &client, "tr");
  ASSERT_TRUE(empty.has_value()) << empty.error().what();
  EXPECT_TRUE(empty->empty());
}

TEST(Agents, HonoursCancellation) {
  FakeServer server;
  server.Route("GET", kSuggestPath, FakeResponse{200, R"({"agents":[{"agentName":"tr"}]})"});
  support::CurlTransport http;
  const platform::Client client = platform::NewClient(http, server.url(), "");
  support::CancelToken cancel;
  // Cancelled before the call, so the result does not depend on timing. The route would answer
  // with an agent, which leaves the token as the cause of the error.
  cancel.Cancel();
  const auto got = Agents(&cancel, &client, "tr");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrorKind::kCanceled)) << got.error().what();
}

// Transport failures come back unchanged.
TEST(Agents, UnreachableRegistryIsAnError) {
  support::CurlTransport http;
  // Port 1 on loopback normally has no listener, so the connection is refused and no HTTP status
  // exists to build an APIError from.
  const platform::Client client = platform::NewClient(http, "http://127.0.0.1:1", "");
  const auto got = Agents(nullptr, &client, "tr");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Find<platform::APIError>(), nullptr);
  EXPECT_FALSE(got.error().what().empty());
}

}  // namespace
}  // namespace kestal::publish
