// Fetching and reducing a published card against a fake registry.
#include "card/fetch.h"

#include <gtest/gtest.h>

#include "platform/api_client.h"
#include "support/http.h"
#include "testing/fake_server.h"

namespace kestal::card {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using testing::RecordedRequest;

// Runs Fetch through a real HTTP client against a local fake registry, from the query sent to the
// reduced card or the error text. A test scripts a reply per agent name with Answer, then calls
// Get, which builds a client and fetches. The card below has odd spacing, unsorted keys, a
// trailing zero and an escaped letter, so that a schema or example that was parsed and written
// again would differ. It also has members the reduction ignores.
constexpr const char* kFullCard = R"({
  "agent": {
    "agentName": "translator",
    "card": {
      "identity": {"displayName": "Translator"},
      "capabilities": {"taskKinds": ["request", "pipe"]},
      "io": {
        "inputs": [
          {"id": "form", "description": "Fields", "contentType": "application/json",
           "required": true, "schema": {"type": "object", "properties": {"b": {}, "a": {}}},
           "example": { "b" : 1.50,  "a": "caf\u00e9" }},
          {"id": "note", "description": "Free text", "contentType": "text/plain", "required": false}
        ],
        "outputs": [
          {"id": "out", "description": "Result", "contentType": "text/plain", "guaranteed": true,
           "example": "ignored", "schema": {"type": "string"}}
        ]
      },
      "streams": {
        "_default": {"direction": "outbound", "format": "events", "description": "progress",
                     "affinity": "dedicated", "schema": {}},
        "raw": {"direction": "inbound", "format": "bytes"}
      }
    }
  },
  "extra": true
})";

// Joins the fake server, the transport and a table of replies keyed by raw query string.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Replies are looked up when the request arrives, so a test can add them after SetUp. An
    // unknown query gets a 500 that repeats it, which puts a wrongly encoded name into the failure
    // message.
    server_.Route("GET", "/api/v1/registry/agents", [this](const RecordedRequest& r) {
      const auto it = answers_.find(r.query);
      return it == answers_.end() ? FakeResponse{500, "no answer scripted for " + r.query}
                                  : it->second;
    });
  }
  void Answer(const std::string& name, FakeResponse response) {
    // The key has to be escaped as the client escapes it, since r.query is compared in encoded
    // form.
    answers_["agentName=" + support::QueryEscape(name)] = std::move(response);
  }
  // Makes a new client for each call, so one test can fetch with a key and another without. The
  // null argument means that the fetch cannot be cancelled.
  Expected<AgentCard> Get(std::string_view name, std::string_view key = "") {
    const auto client = platform::NewClient(http_, server_.url(), key);
    return Fetch(nullptr, &client, name);
  }

  FakeServer server_;
  support::CurlTransport http_;
  std::map<std::string, FakeResponse> answers_;
};

TEST_F(FetchTest, ReducesTheCardAndSendsTheLookup) {
  Answer("translator", FakeResponse{200, kFullCard});
  auto card = Get("translator", "sk_key");
  ASSERT_TRUE(card) << card.error().what();
  EXPECT_EQ(card->agent_name, "translator");
  EXPECT_EQ(card->task_kinds, (std::vector<std::string>{"request", "pipe"}));
  // The size is asserted before indexing, so that a short list ends the test instead of reading
  // past its end.
  ASSERT_EQ(card->inputs.size(), 2u);
  const InputDecl& form = card->inputs[0];
  EXPECT_EQ(form.id, "form");
  EXPECT_EQ(form.description, "Fields");
  EXPECT_EQ(form.content_type, "application/json");
  EXPECT_TRUE(form.required);
  // "b" stays before "a" and the inner spaces are kept, which shows that the text was copied.
  EXPECT_EQ(form.schema, R"({"type": "object", "properties": {"b": {}, "a": {}}})");
  EXPECT_EQ(form.example, R"({ "b" : 1.50,  "a": "caf\u00e9" })");
  const InputDecl& note = card->inputs[1];
  EXPECT_EQ(note.id, "note");
  EXPECT_FALSE(note.required);
  // The note declares neither member, and absent reads as an empty string, not as the text null.
  EXPECT_EQ(note.schema, "");
  EXPECT_EQ(note.example, "");
  ASSERT_EQ(card->outputs.size(), 1u);
  EXPECT_EQ(card->outputs[0].id, "out");
  EXPECT_EQ(card->outputs[0].description, "Result");
  EXPECT_EQ(card->outputs[0].content_type, "text/plain");
  EXPECT_TRUE(card->outputs[0].guaranteed);
  ASSERT_EQ(card->streams.size(), 2u);
  const StreamDecl& def = card->streams.at("_default");
  EXPECT_EQ(def.direction, "outbound");
  EXPECT_EQ(def.format, "events");
  EXPECT_EQ(def.description, "progress");
  EXPECT_EQ(def.affinity, "dedicated");
  // The raw stream leaves affinity out, and that is no error.
  EXPECT_EQ(card->streams.at("raw").affinity, "");

  const auto requests = server_.requests("/api/v1/registry/agents");
  // One fetch makes one request: the card comes with the lookup, not from a second call.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "agentName=translator");
  EXPECT_EQ(requests[0].Header("authorization"), "Bearer sk_key");
  EXPECT_EQ(requests[0].Header("kestal-protocol-version"), "2026-05-01");
}

// Absent and null parts are accepted at each level, down to a card that is itself null, and give
// empty lists.
TEST_F(FetchTest, SparseCards) {
  struct Case {
    const char* name;
    const char* card;
  };
  const Case cases[] = {
      {"no io and no streams", R"({"capabilities": {"taskKinds": ["request"]}})"},
      {"null card", "null"},
      {"null members", R"({"capabilities": null, "io": {"inputs": null}, "streams": null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Just the card varies; the envelope stays valid, so a failure would come from the reduction.
    Answer("sparse", FakeResponse{200, std::string(R"({"agent":{"agentName":"sparse","card":)") +
                                           c.card + "}}"});
    auto card = Get("sparse");
    ASSERT_TRUE(card) << card.error().what();
    EXPECT_EQ(card->agent_name, "sparse");
    EXPECT_TRUE(card->inputs.empty());
    EXPECT_TRUE(card->outputs.empty());
    EXPECT_TRUE(card->streams.empty());
    card->streams["x"].format = "events";  // the map is usable
    EXPECT_EQ(card->streams.size(), 1u);
  }
}

// Callers tell an unknown agent from a failed lookup by the sentinel, so a 401 or a 500 must not
// match it.
TEST_F(FetchTest, NotFoundIsRecognisableOtherFailuresAreNot) {
  Answer("ghost", FakeResponse{404, R"({"error":"not_found"})"});
  Answer("locked", FakeResponse{401, R"({"error":"unauthorized"})"});
  Answer("broken", FakeResponse{500, "upstream down"});

  auto ghost = Get("ghost");
  ASSERT_FALSE(ghost);
  EXPECT_TRUE(ghost.error().Is(ErrAgentNotFound()));
  EXPECT_EQ(ghost.error().what(), "agent \"ghost\": agent not found");

  struct Case {
    const char* name;
    const char* error;
  };
  // The two bodies show both ways the cause is worded: the "error" member of a JSON body, or the
  // plain body when it is not JSON.
  const Case cases[] = {
      {"locked", "fetch agent \"locked\": HTTP 401: unauthorized"},
      {"broken", "fetch agent \"broken\": HTTP 500: upstream down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Get(c.name);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Is(ErrAgentNotFound()));
    EXPECT_EQ(r.error().what(), c.error);
    // Wrapping adds text but keeps the APIError within reach, so a caller can still read the
    // status.
    ASSERT_NE(r.error().Find<platform::APIError>(), nullptr);
  }
}

// Every answer here has status 200, so each refusal comes from what Fetch checks in the body.
TEST_F(FetchTest, RefusedAnswers) {
  struct Case {
    const char* name;  // requested agent
    const char* body;
    const char* error;  // exact, or prefix when ending in ": "
  };
  // The rows follow the stages of Fetch. The first has a card but the wrong name, so the name is
  // what refuses it. In "noagent" the missing object reads as null and passes the shape check,
  // then fails on the empty name, while "agentstring" and "namenumber" fail on the type itself.
  // The rest have a good envelope and a bad card.
  const Case cases[] = {
      {"translator", R"({"agent":{"agentName":"Translator","card":{}}})",
       "registry returned card for \"Translator\" but we asked for "
       "\"translator\""},
      {"empty", R"({"agent":{"agentName":"","card":{}}})",
       "registry returned empty envelope for \"empty\""},
      {"noagent", R"({"other":1})", "registry returned empty envelope for \"noagent\""},
      {"nocard", R"({"agent":{"agentName":"nocard"}})",
       "agent \"nocard\": registry response missing card"},
      {"garbage", "<html>", "parse agent \"garbage\" envelope: "},
      {"agentstring", R"({"agent":"x"})", "parse agent \"agentstring\" envelope: "},
      {"namenumber", R"({"agent":{"agentName":7}})", "parse agent \"namenumber\" envelope: "},
      {"reqstring",
       R"({"agent":{"agentName":"reqstring","card":{"io":{"inputs":[{"id":"a","required":"yes"}]}}}})",
       "parse agent \"reqstring\" card: "},
      {"cardstring", R"({"agent":{"agentName":"cardstring","card":"x"}})",
       "parse agent \"cardstring\" card: "},
      {"kindsobject",
       R"({"agent":{"agentName":"kindsobject","card":{"capabilities":{"taskKinds":{}}}}})",
       "parse agent \"kindsobject\" card: "},
      {"streamslist", R"({"agent":{"agentName":"streamslist","card":{"streams":[]}}})",
       "parse agent \"streamslist\" card: "},
      {"guaranteednum",
       R"({"agent":{"agentName":"guaranteednum","card":{"io":{"outputs":[{"guaranteed":1}]}}}})",
       "parse agent \"guaranteednum\" card: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.name, FakeResponse{200, c.body});
    auto r = Get(c.name);
    ASSERT_FALSE(r);
    const std::string want = c.error;
    // The tail of these messages is worded by the parser or by TypeError, so just the prefix is
    // fixed, and the length check makes sure a cause follows.
    if (want.ends_with(": ")) {
      EXPECT_TRUE(r.error().what().starts_with(want)) << r.error().what();
      EXPECT_GT(r.error().what().size(), want.size()) << "the cause is named";
    } else {
      EXPECT_EQ(r.error().what(), want);
    }
  }
}

// The space must become "+" and the "&" must become %26; a bare "&" would end the value and look
// up "a b" instead. The scripted 404 is enough, as the query is what counts.
TEST_F(FetchTest, QueryIsFormEncoded) {
  Answer("a b&c", FakeResponse{404, ""});
  auto r = Get("a b&c");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrAgentNotFound()));
  EXPECT_EQ(server_.requests("/api/v1/registry/agents").back().query, "agentName=a+b%26c");
}

// Needs no fake server: the first two calls fail before a request is sent, and the third is meant
// to fail while connecting.
TEST(Fetch, ArgumentChecksAndTransportErrors) {
  auto no_client = Fetch(nullptr, nullptr, "x");
  ASSERT_FALSE(no_client);
  EXPECT_EQ(no_client.error().what(), "cardfetch.Fetch: nil client");

  support::CurlTransport http;
  // A loopback port on which nothing is expected to listen, so the connection is refused without
  // leaving the machine.
  const auto client = platform::NewClient(http, "http://127.0.0.1:9", "");
  auto no_name = Fetch(nullptr, &client, "");
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().what(), "cardfetch.Fetch: empty agentName");

  auto refused = Fetch(nullptr, &client, "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().what().starts_with("fetch agent \"x\": ")) << refused.error().what();
  // No HTTP answer arrived, so there is no status to carry, unlike in the 401 and 500 cases above.
  EXPECT_EQ(refused.error().Find<platform::APIError>(), nullptr);
}

}  // namespace
}  // namespace kestal::card
