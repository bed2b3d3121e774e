// The sandbox backend answered directly through its routes, with a fake clock.
#include "sandbox/backend.h"

#include <gtest/gtest.h>

#include "support/hash.h"
#include "support/http.h"
#include "testing/temp_dir.h"

namespace kestal::sandbox {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// It has 45 characters, within the 43 to 128 that PKCE allows for a verifier.
constexpr const char* kVerifier = "verifier-0123456789-0123456789-0123456789-abc";
constexpr const char* kRedirect = "http://127.0.0.1:8787/callback";
constexpr const char* kCard =
    R"({"identity":{"agentName":"echo","displayName":"Echo"},"capabilities":{"taskKinds":["request"]}})";

// Repeats the calculation Token makes from the verifier, so the default pair of kVerifier and its
// challenge matches.
std::string Challenge(std::string_view verifier) {
  return support::Base64UrlEncode(support::Sha256(verifier));
}

// Gives "" when the opening text is missing. When the closing text is missing, the length wraps to
// a huge number and substr takes everything to the end. From "?code=code_ab&state=st-1&", with
// "code=" and "&", it yields "code_ab".
std::string Between(const std::string& text, const std::string& before, const std::string& after) {
  const size_t start = text.find(before);
  if (start == std::string::npos) {
    return "";
  }
  const size_t from = start + before.size();
  return text.substr(from, text.find(after, from) - from);
}

// Drives the backend through its route table without a network. The helpers build on one another:
// Press obtains a redirect with a code, Exchange turns the code into an access token, and MintKey
// uses both to get an API key for the registry calls.
class BackendTest : public ::testing::Test {
 protected:
  BackendTest() { Restart(); }

  // A new backend on the same state directory, as after a process restart.
  void Restart() {
    routes_ = std::make_unique<Routes>();
    // The old backend must go before the next line replaces the store, because it was built with a
    // raw pointer to that store.
    backend_.reset();
    store_ = std::move(*StateStore::Open(dir_.path(), "backend"));
    backend_ = std::make_unique<Backend>(ServiceDeps{store_.get(), &clock_});
    // The same address is sent as resource by AuthorizeQuery and Exchange.
    backend_->SetOrigin("http://127.0.0.1:1");
    backend_->AddRoutes(*routes_);
  }

  // An empty bearer means no authorization header at all, which is how the tests make anonymous
  // calls.
  Response Call(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& bearer = "",
                std::multimap<std::string, std::string> query = {}) const {
    Request r;
    r.method = method;
    r.path = path;
    r.body = body;
    r.query = std::move(query);
    if (!bearer.empty()) {
      r.headers.emplace("authorization", "Bearer " + bearer);
    }
    return routes_->Dispatch(r);
  }

  // Acceptable in every field by default, so a test can spoil one value and know what caused the
  // refusal.
  std::multimap<std::string, std::string> AuthorizeQuery(
      const std::string& redirect = kRedirect,
      const std::string& challenge = Challenge(kVerifier)) const {
    return {{"client_id", kSandboxClientId},
            {"code_challenge", challenge},
            {"code_challenge_method", "S256"},
            {"redirect_uri", redirect},
            {"resource", "http://127.0.0.1:1"},
            {"response_type", "code"},
            {"state", "st-1"}};
  }

  // Opens the authorize page and presses a button; the redirect's Location.
  std::string Press(const std::string& decision, const std::string& account = "dev@sandbox.test") {
    // The request id exists only in the page's hidden form field, so the page has to be fetched
    // and searched before an answer can be posted.
    const Response page = Call("GET", "/api/auth/oauth2/authorize", "", "", AuthorizeQuery());
    EXPECT_EQ(page.status, 200) << page.body;
    const std::string id = Between(page.body, "name=\"request\" value=\"", "\"");
    const Response answer =
        Call("POST", "/api/auth/oauth2/authorize",
             support::EncodeForm({{"request", id}, {"decision", decision}, {"account", account}}));
    EXPECT_EQ(answer.status, 302) << answer.body;
    // The Location is taken to be the first header. An answer without headers gives "", which then
    // fails the caller's comparison instead of reading past the end.
    return answer.headers.empty() ? "" : answer.headers[0].second;
  }

  Response Exchange(const std::string& code, const std::string& verifier = kVerifier,
                    const std::string& redirect = kRedirect) const {
    // The resource has to equal the one in AuthorizeQuery. Otherwise Token would refuse with
    // invalid_grant before it ever looked at the verifier.
    return Call("POST", "/api/auth/oauth2/token",
                support::EncodeForm({{"client_id", kSandboxClientId},
                                     {"code", code},
                                     {"code_verifier", verifier},
                                     {"grant_type", "authorization_code"},
                                     {"redirect_uri", redirect},
                                     {"resource", "http://127.0.0.1:1"}}));
  }

  // Signs the account in and mints an API key for its organization.
  std::string MintKey(const std::string& account) {
    // The added "&" ends the code even if it is the last parameter of the redirect.
    const std::string code = Between(Press("approve", account) + "&", "code=", "&");
    const Response token = Exchange(code);
    EXPECT_EQ(token.status, 200) << token.body;
    const std::string access = nlohmann::json::parse(token.body)["access_token"];
    const auto orgs = nlohmann::json::parse(Call("GET", "/api/v1/orgs", "", access).body);
    // Keys are created with the access token, for the first organization the account lists. The
    // API key that comes back is what the registry calls use.
    const Response key =
        Call("POST", "/api/auth/api-key/create",
             nlohmann::json{{"name", "cli-test"}, {"orgId", orgs["orgs"][0]["id"]}}.dump(), access);
    EXPECT_EQ(key.status, 201) << key.body;
    return nlohmann::json::parse(key.body)["apiKey"];
  }

  // The promotion is taken by value, so adding the name and card leaves the caller's object as it
  // was and it can be published again.
  Response Publish(const std::string& key, nlohmann::json promotion) const {
    promotion["agentName"] = "echo";
    promotion["card"] = nlohmann::json::parse(kCard);
    return Call("POST", "/api/v1/registry/agents", promotion.dump(), key);
  }

  // A JSON object without an "error" member gives "", while a body that is not JSON makes parse
  // throw and fails the test.
  static std::string ErrorText(const Response& r) {
    return nlohmann::json::parse(r.body).value("error", "");
  }

  // Members are destroyed in reverse order: the routes and the backend go before the store and the
  // clock the backend points to, and the directory goes last.
  testing::TempDir dir_;
  // Tests of expiry move this clock forward instead of waiting.
  support::FakeClock clock_{std::chrono::system_clock::now()};
  std::unique_ptr<StateStore> store_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<Routes> routes_;
};

TEST_F(BackendTest, ApprovedSignInRedirectsWithCodeAndStateAndTheVerifierIsChecked) {
  const std::string location = Press("approve");
  ASSERT_TRUE(location.starts_with(std::string(kRedirect) + "?code=code_")) << location;
  EXPECT_TRUE(location.ends_with("&state=st-1")) << location;
  const std::string code = Between(location + "&", "code=", "&");

  // An empty code asks the loop for a fresh sign-in, and an empty error means that the exchange
  // should succeed.
  struct Case {
    std::string name;
    std::string code, verifier, redirect;
    int status;
    std::string error;
  };
  // A failed exchange spends the code too, so each case signs in afresh.
  const Case cases[] = {
      {"wrong verifier", "", "another-verifier-0123456789-0123456789-01234", kRedirect, 400,
       "invalid_grant"},
      {"other redirect", "", kVerifier, "http://127.0.0.1:9999/callback", 400, "invalid_grant"},
      {"unknown code", "code_nope", kVerifier, kRedirect, 400, "invalid_grant"},
      {"right verifier", code, kVerifier, kRedirect, 200, ""},
      {"code used twice", code, kVerifier, kRedirect, 400, "invalid_grant"},
  };
  // The order of the cases matters: "code used twice" expects a refusal only because "right
  // verifier" has just spent the same code. The earlier cases use other codes and leave that one
  // alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string use = c.code.empty() ? Between(Press("approve") + "&", "code=", "&") : c.code;
    const Response r = Exchange(use, c.verifier, c.redirect);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorText(r), c.error);
    }
  }

  // A code is good for two minutes.
  const std::string late = Between(Press("approve") + "&", "code=", "&");
  // Three minutes exceed the code's two. No sign-in is approved in between, so nothing prunes the
  // code and Token reaches its own expiry check.
  clock_.Advance(minutes(3));
  EXPECT_EQ(Exchange(late).status, 400);
}

TEST_F(BackendTest, DeniedOrMalformedSignInsGiveNoCode) {
  // The spaces in the description arrive as plus signs because the redirect's query is
  // form-encoded. The state comes back on a denial too, so the client can match it to its request.
  EXPECT_EQ(Press("deny"), std::string(kRedirect) +
                               "?error=access_denied&error_description=The+sign-in+was+denied"
                               "&state=st-1");

  struct Case {
    std::string name;
    std::multimap<std::string, std::string> query;
  };
  const Case cases[] = {
      {"redirect off the machine", AuthorizeQuery("https://evil.example/callback")},
      {"redirect with credentials", AuthorizeQuery("http://user@127.0.0.1:8787/callback")},
      {"plain challenge", AuthorizeQuery(kRedirect, "short")},
      {"unknown client",
       [&] {
         // AuthorizeQuery has no parameter for the client id, so a valid query is built and that
         // one entry is overwritten.
         auto q = AuthorizeQuery();
         q.find("client_id")->second = "other";
         return q;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = Call("GET", "/api/auth/oauth2/authorize", "", "", c.query);
    EXPECT_EQ(r.status, 400);
    // A refusal must neither redirect nor show a form: no headers means no Location, and no
    // "request" field means there is no sign-in to answer.
    EXPECT_TRUE(r.headers.empty()) << "must not redirect";
    EXPECT_EQ(r.body.find("name=\"request\""), std::string::npos);
  }

  // A sign-in is answered once.
  const Response page = Call("GET", "/api/auth/oauth2/authorize", "", "", AuthorizeQuery());
  // Without an account field Decide falls back to the default account. The id is a prefix and hex
  // digits, so it needs no escaping in the form.
  const std::string form =
      "request=" + Between(page.body, "name=\"request\" value=\"", "\"") + "&decision=approve";
  EXPECT_EQ(Call("POST", "/api/auth/oauth2/authorize", form).status, 302);
  // The first answer erased the pending sign-in, so the identical form now finds nothing.
  EXPECT_EQ(Call("POST", "/api/auth/oauth2/authorize", form).status, 400);
}

// One key is followed from creation to expiry. The second account serves both as the outsider who
// is refused and as the holder of the name that the rename collides with.
TEST_F(BackendTest, KeysExpireAndBelongToOneOrganization) {
  const std::string key = MintKey("dev@sandbox.test");
  EXPECT_TRUE(key.starts_with("sk_sandbox_"));
  const Response context = Call("GET", "/api/v1/registry/publish-context", "", key);
  ASSERT_EQ(context.status, 200);
  // The organization that comes with a new account is named after the part of the address before
  // the "@".
  EXPECT_EQ(nlohmann::json::parse(context.body)["orgName"], "dev's organization");
  EXPECT_EQ(nlohmann::json::parse(context.body)["agentCount"], 0);

  // A key that matches no record gets its own message, distinct from the expiry message checked at
  // the end.
  EXPECT_EQ(ErrorText(Call("GET", "/api/v1/registry/publish-context", "", "sk_sandbox_nope")),
            "invalid API key");
  EXPECT_EQ(Call("GET", "/api/v1/registry/publish-context").status, 401);

  // Another account cannot mint keys for this organization.
  const std::string other = MintKey("ana@example.com");
  const std::string org = nlohmann::json::parse(context.body)["orgId"];
  const Response foreign = Call("POST", "/api/auth/api-key/create",
                                nlohmann::json{{"name", "x"}, {"orgId", org}}.dump(), other);
  // Knowing the organization's id is not enough: the caller's own credential decides, both for
  // minting and for renaming.
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(Call("PATCH", "/api/v1/orgs/" + org, R"({"name":"Mine"})", other).status, 403);

  // Renaming: a name another organization has is taken, case aside.
  EXPECT_EQ(Call("PATCH", "/api/v1/orgs/" + org, R"({"name":"ANA's organization"})", key).status,
            409);
  EXPECT_EQ(Call("PATCH", "/api/v1/orgs/" + org, R"({"name":"Dev Labs"})", key).status, 200);

  // After 91 days the key is past its lifetime. The message shows that its record is still found
  // and then judged by date.
  clock_.Advance(hours(24 * 91));
  EXPECT_EQ(ErrorText(Call("GET", "/api/v1/registry/publish-context", "", key)), "API key expired");
}

// The steps build on one another: the agent is published once, then invited to, accepted, granted
// and revoked, and each status depends on the state left by the step before.
TEST_F(BackendTest, PublishChecksOwnershipPromotionAndVisibility) {
  const std::string owner = MintKey("dev@sandbox.test");
  const std::string other = MintKey("ana@example.com");
  const nlohmann::json paid = {{"listing", "private"},
                               {"billingMode", "paid"},
                               {"pricePerTask", "0.050000"},
                               {"tcAcceptedAt", "2026-01-01T00:00:00Z"}};

  // A refused publication must leave nothing behind, since the next one still expects 201 for a
  // new agent.
  EXPECT_EQ(Publish(owner, {{"listing", "private"},
                            {"billingMode", "paid"},
                            {"pricePerTask", "10.000001"},
                            {"tcAcceptedAt", "x"}})
                .status,
            400);
  EXPECT_EQ(Publish(owner, paid).status, 201);
  // The status tells the two outcomes apart: 201 for a new agent, 200 for an update by its owner.
  EXPECT_EQ(Publish(owner, paid).status, 200) << "the owner republishes";

  const Response taken = Publish(other, paid);
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(ErrorText(taken), "agent name echo is already taken");
  // A paid agent cannot be republished as free. The machine-readable code is checked here, not the
  // text.
  const Response to_free = Publish(owner, {{"listing", "private"}, {"billingMode", "free"}});
  EXPECT_EQ(nlohmann::json::parse(to_free.body)["code"], "BillingModeInvalid");

  // Private: the owner finds it, others do not, until invited and accepted.
  const std::multimap<std::string, std::string> q{{"agentName", "echo"}};
  EXPECT_EQ(Call("GET", "/api/v1/registry/agents", "", owner, q).status, 200);
  // Another organization gets 404, just like the anonymous caller below, so the reply does not
  // reveal that a private agent exists.
  EXPECT_EQ(Call("GET", "/api/v1/registry/agents", "", other, q).status, 404);
  EXPECT_EQ(Call("GET", "/api/v1/registry/agents", "", "", q).status, 404);
  // Suggestions follow the same visibility, so the name does not leak through a prefix search.
  EXPECT_EQ(Call("GET", "/api/v1/registry/suggest", "", other, {{"q", "ec"}}).body,
            R"({"agents":[]})");

  EXPECT_EQ(Call("POST", "/api/v1/agents/echo/invitations", R"({"email":"ana@example.com"})", other)
                .status,
            403);
  EXPECT_EQ(Call("POST", "/api/v1/agents/echo/invitations", R"({"email":"ana@example.com"})", owner)
                .status,
            201);
  // The token is read from the outbox in the stored state. Index 0 is right because the refused
  // invitation before it must not have queued anything.
  const std::string token = store_->Read(
      [](const nlohmann::json& doc) { return doc["outbox"][0]["token"].get<std::string>(); });
  // This refusal must not use up the invitation, because the rightful account accepts the same
  // token next.
  EXPECT_EQ(Call("POST", "/api/v1/agent-invitations/accept",
                 nlohmann::json{{"token", token}}.dump(), owner)
                .status,
            403)
      << "the invitation names another account";
  const Response accepted = Call("POST", "/api/v1/agent-invitations/accept",
                                 nlohmann::json{{"token", token}}.dump(), other);
  EXPECT_EQ(accepted.body, R"({"agentName":"echo"})");
  EXPECT_EQ(Call("GET", "/api/v1/registry/agents", "", other, q).status, 200);
  // The upper-case query finds "echo", so matching ignores case, and acceptance has made the agent
  // visible to this account.
  EXPECT_EQ(Call("GET", "/api/v1/registry/suggest", "", other, {{"q", "EC"}}).body,
            R"({"agents":[{"agentName":"echo","displayName":"Echo"}]})");
  // Once accepted, the invitation leaves the open list and lives on as the grant checked below.
  EXPECT_EQ(Call("GET", "/api/v1/agents/echo/invitations", "", owner).body,
            R"({"invitations":[]})");

  const auto grants =
      nlohmann::json::parse(Call("GET", "/api/v1/agents/echo/grants", "", owner).body);
  ASSERT_EQ(grants["grants"].size(), 1u);
  // The grant names a user by e-mail, which is the form CanSee compares with the caller's account.
  EXPECT_EQ(grants["grants"][0]["granteeUser"]["email"], "ana@example.com");
  const std::string grant = grants["grants"][0]["id"];
  // The refused deletion comes first: had it removed the grant, the owner's deletion after it
  // would no longer find one.
  EXPECT_EQ(Call("DELETE", "/api/v1/agents/echo/grants/" + grant, "", other).status, 403);
  EXPECT_EQ(Call("DELETE", "/api/v1/agents/echo/grants/" + grant, "", owner).status, 204);
  // Access ends with the grant. Nothing else had made the agent visible to this account.
  EXPECT_EQ(Call("GET", "/api/v1/registry/agents", "", other, q).status, 404);
}

TEST_F(BackendTest, StateSurvivesARestartAndHoldsNoKey) {
  const std::string key = MintKey("dev@sandbox.test");
  ASSERT_EQ(Publish(key, {{"listing", "public"}, {"billingMode", "free"}}).status, 201);

  // Everything that follows has to come from the state directory, since the store, the backend and
  // the routes are all new.
  Restart();
  // No bearer is sent: a public listing is visible to anonymous callers.
  EXPECT_EQ(Call("GET", "/api/v1/registry/agents", "", "", {{"agentName", "echo"}}).status, 200);
  const Response context = Call("GET", "/api/v1/registry/publish-context", "", key);
  ASSERT_EQ(context.status, 200) << context.body;
  EXPECT_EQ(nlohmann::json::parse(context.body)["agentCount"], 1);

  const std::string file = dir_.Read("backend.json");
  // Both halves are needed: the key itself must be absent, and its digest present, or the absence
  // could merely mean that nothing was saved.
  EXPECT_EQ(file.find(key), std::string::npos);
  EXPECT_NE(file.find(KeyDigest(key)), std::string::npos);
  // Only the file's owner may read or write it.
  EXPECT_EQ(testing::FileMode(dir_.path() / "backend.json"), 0600);
}

}  // namespace
}  // namespace kestal::sandbox
