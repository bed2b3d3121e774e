// Invitation and grant requests against a loopback fake backend.
#include "invite/invite.h"

#include <gtest/gtest.h>

#include "testing/fake_server.h"

namespace kestal::invite {
namespace {

using testing::FakeResponse;
using testing::FakeServer;

TEST(Invite, ErrorResponses) {
  // The cases cover the precedence of error over message, the fallback when error is empty, and
  // the bodies that leave only the status: HTML, an empty body, an array, two empty strings, and
  // an error of the wrong type, which also suppresses the readable "m".
  const std::pair<support::HttpResponse, const char*> cases[] = {
      {{403, "", {}, R"({"error":"forbidden"})"}, "request failed (HTTP 403): forbidden"},
      {{500, "", {}, "<html><body>oops</body></html>"}, "request failed: HTTP 500"},
      {{404, "", {}, R"({"message":"agent not found"})"},
       "request failed (HTTP 404): agent not found"},
      {{409, "", {}, R"({"error":"dup","message":"m"})"}, "request failed (HTTP 409): dup"},
      {{400, "", {}, R"({"error":"","message":"fallback"})"},
       "request failed (HTTP 400): fallback"},
      {{400, "", {}, R"({"error":{"message":"x"},"message":"m"})"}, "request failed: HTTP 400"},
      {{400, "", {}, R"({"error":"","message":""})"}, "request failed: HTTP 400"},
      {{401, "", {}, ""}, "request failed: HTTP 401"},
      {{502, "", {}, "[]"}, "request failed: HTTP 502"},
  };
  for (const auto& [response, want] : cases) {
    // Names the failing case by its body, since all cases share one assertion.
    SCOPED_TRACE(response.body);
    EXPECT_EQ(handleErrorResponse(response).what(), want);
  }
}

// Covers all four combinations of empty and non-empty, as the two failures have different
// messages.
TEST(Invite, ExactlyOneOfEmailAndOrg) {
  EXPECT_EQ(CheckOneOf("", "").error().what(), "either --email or --org is required");
  EXPECT_EQ(CheckOneOf("a@b.c", "acme").error().what(), "--email and --org are mutually exclusive");
  EXPECT_TRUE(CheckOneOf("a@b.c", ""));
  EXPECT_TRUE(CheckOneOf("", "acme"));
}

// Members are initialized in declaration order, so backend_ has to stay last: its initializer asks
// server_ for the URL and takes the address of http_.
class InviteRequests : public ::testing::Test {
 protected:
  // The "/base" suffix shows that a path in the origin is kept in front of the API path.
  InviteRequests() : backend_{server_.url() + "/base", "sk_live_1", &http_} {}
  FakeServer server_;
  support::CurlTransport http_;
  Backend backend_;
};

TEST_F(InviteRequests, EachRequestIsSentExactly) {
  // The empty 201 body proves that sending an invitation does not depend on a JSON reply.
  server_.Route("POST", "/base/api/v1/agents/my-agent/invitations", FakeResponse{201, ""});
  // The unknown member "other" must be ignored, and createdAt comes before expiresAt here to show
  // that fields are found by key, not by position.
  server_.Route("GET", "/base/api/v1/agents/bot/invitations",
                FakeResponse{200, R"({"invitations":[{"id":"i1","email":"a@x.io","scope":"invoke",)"
                                  R"("createdAt":"c1","expiresAt":"e1","other":3}]})"});
  server_.Route("POST", "/base/api/v1/agent-invitations/accept",
                FakeResponse{200, R"({"agentName":"bot"})"});
  // Three shapes of grantee: a user, an organization, and an explicit null with no organization.
  // g2 and g3 also lack scope and createdAt, which must decode as "" and not as errors.
  server_.Route(
      "GET", "/base/api/v1/agents/bot/grants",
      FakeResponse{200, R"({"grants":[{"id":"g1","scope":"invoke","createdAt":"c",)"
                        R"("granteeUser":{"name":"Ann","email":"ann@x.io"}},)"
                        R"({"id":"g2","granteeOrg":{"id":"o-1","name":"Acme","slug":"acme"}},)"
                        R"({"id":"g3","granteeUser":null}]})"});
  server_.Route("DELETE", "/base/api/v1/agents/bot/grants/g2", FakeResponse{204, ""});

  // The calls run in the same order as the rows of want below, because the recorded requests are
  // compared by index.
  ASSERT_TRUE(SendInvitation(backend_, "my-agent", {"a@x.io", ""}));
  ASSERT_TRUE(SendInvitation(backend_, "my-agent", {"", "acme"}));
  auto invitations = ListInvitations(backend_, "bot");
  ASSERT_TRUE(invitations) << invitations.error().what();
  ASSERT_EQ(invitations->size(), 1u);
  EXPECT_EQ((*invitations)[0].id, "i1");
  EXPECT_EQ((*invitations)[0].email, "a@x.io");
  EXPECT_EQ((*invitations)[0].scope, "invoke");
  EXPECT_EQ((*invitations)[0].created_at, "c1");
  EXPECT_EQ((*invitations)[0].expires_at, "e1");
  // The token contains characters that the JSON writer escapes; the expected body below shows
  // their form on the wire.
  EXPECT_EQ(AcceptInvitation(backend_, "tok<&>").value(), "bot");
  auto grants = ListGrants(backend_, "bot");
  ASSERT_TRUE(grants) << grants.error().what();
  ASSERT_EQ(grants->size(), 3u);
  EXPECT_EQ((*grants)[0].Grantee(), "ann@x.io");
  EXPECT_EQ((*grants)[0].user->name, "Ann");
  EXPECT_EQ((*grants)[1].Grantee(), "acme");
  EXPECT_EQ((*grants)[1].org->id, "o-1");
  // A null granteeUser leaves the optional unset, so there is no name to show and Grantee() falls
  // through to "".
  EXPECT_EQ((*grants)[2].Grantee(), "");
  EXPECT_FALSE((*grants)[2].user.has_value());
  ASSERT_TRUE(RevokeGrant(backend_, "bot", "g2"));

  const auto reqs = server_.requests();
  // Has to be an ASSERT: the loop below indexes want with the request number, and a seventh
  // request would read past its six rows.
  ASSERT_EQ(reqs.size(), 6u);
  const struct {
    const char* method;
    const char* target;
    const char* body;
  } want[] = {
      {"POST", "/base/api/v1/agents/my-agent/invitations", R"({"email":"a@x.io"})"},
      {"POST", "/base/api/v1/agents/my-agent/invitations", R"({"targetOrgSlug":"acme"})"},
      {"GET", "/base/api/v1/agents/bot/invitations", ""},
      {"POST", "/base/api/v1/agent-invitations/accept", R"({"token":"tok\u003c\u0026\u003e"})"},
      {"GET", "/base/api/v1/agents/bot/grants", ""},
      {"DELETE", "/base/api/v1/agents/bot/grants/g2", ""},
  };
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].method, want[i].method);
    EXPECT_EQ(reqs[i].body, want[i].body);
    EXPECT_EQ(reqs[i].Header("authorization"), "Bearer sk_live_1");
    // Only requests with a body carry a content type; for the GET and DELETE rows the header must
    // read as "".
    EXPECT_EQ(reqs[i].Header("content-type"),
              std::string(want[i].body).empty() ? "" : "application/json");
    // These are plain API calls, so no protocol version header may be sent with them.
    EXPECT_EQ(reqs[i].Header("kestal-protocol-version"), "");
  }
}

TEST_F(InviteRequests, FailuresAreReported) {
  // Valid JSON with a number where a string belongs: this fails in the field reader, while "not
  // json" below already fails in the parser. Both must surface under the same prefix.
  server_.Route("GET", "/base/api/v1/agents/a/invitations",
                FakeResponse{200, R"({"invitations":[{"id":5}]})"});
  server_.Route("GET", "/base/api/v1/agents/a/grants", FakeResponse{200, "not json"});
  server_.Route("POST", "/base/api/v1/agent-invitations/accept",
                FakeResponse{403, R"({"error":"forbidden"})"});
  // With an empty body there is no text to quote, so the error consists of the status alone.
  server_.Route("DELETE", "/base/api/v1/agents/a/grants/g", FakeResponse{404, ""});
  EXPECT_TRUE(
      ListInvitations(backend_, "a").error().what().starts_with("failed to decode response: "));
  EXPECT_TRUE(ListGrants(backend_, "a").error().what().starts_with("failed to decode response: "));
  EXPECT_EQ(AcceptInvitation(backend_, "t").error().what(), "request failed (HTTP 403): forbidden");
  EXPECT_EQ(RevokeGrant(backend_, "a", "g").error().what(), "request failed: HTTP 404");

  // Relies on nothing listening on this loopback port, so that the request fails before there is
  // any HTTP status.
  const Backend offline{"http://127.0.0.1:9", "k", &http_};
  // Only the prefix is compared, because the reason after the URL comes from the network layer and
  // can differ between systems.
  EXPECT_TRUE(SendInvitation(offline, "a", {"x@y.z", ""})
                  .error()
                  .what()
                  .starts_with(
                      "request failed: Post \"http://127.0.0.1:9/api/v1/agents/a/invitations\": "));
}

TEST(Invite, FindGrantMatchesExactlyInBackendOrder) {
  // The order matters: g3 has as its id the slug of g2, and the Bob entry without an id stands
  // before g5, which has one. g6 has no grantee and must be passed over without touching an unset
  // optional.
  const std::vector<Grant> grants = {
      {"g1", "", "", GranteeUser{"Ann", "ann@x.io"}, std::nullopt},
      {"g2", "", "", std::nullopt, GranteeOrg{"o-1", "Acme", "acme"}},
      {"g3", "", "", std::nullopt, GranteeOrg{"acme", "Other", "other"}},
      {"", "", "", GranteeUser{"Bob", "bob@x.io"}, std::nullopt},
      {"g5", "", "", GranteeUser{"Bob", "bob@x.io"}, std::nullopt},
      {"g6", "", "", std::nullopt, std::nullopt},
  };
  const struct {
    Invitee who;
    const char* want;  // grant id, "" = none
  } cases[] = {
      {{"ann@x.io", ""}, "g1"}, {{"Ann@x.io", ""}, ""},  // case-sensitive
      {{"", "acme"}, "g2"},                              // slug of g2 comes before id of g3
      {{"", "o-1"}, "g2"},      {{"", "other"}, "g3"},  {{"", "Acme"}, ""},  // names do not count
      {{"bob@x.io", ""}, ""},  // the first match has no id
      {{"", ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who.email + "|" + c.who.org);
    // FindGrant returns a pointer into grants, so the null result is mapped to "" before the ids
    // are compared.
    const Grant* g = FindGrant(grants, c.who);
    EXPECT_EQ(g == nullptr ? "" : g->id, c.want);
  }
}

}  // namespace
}  // namespace kestal::invite
