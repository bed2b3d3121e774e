// Organization naming and the enterprise picker against a loopback fake backend.
#include "publish/org.h"

#include <gtest/gtest.h>

#include "identity/profiles.h"
#include "support/time.h"
#include "testing/fake_server.h"
#include "testing/test_context.h"

namespace kestal::publish {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
namespace profiles = identity::profiles;

// Exercises organization naming and the enterprise picker with real HTTP requests from
// CurlTransport or the test context to a FakeServer on loopback. Each test checks what was sent,
// what was printed and, for the picker, what ended up in the stored profile; counting requests
// also exposes calls that should not have happened. TestContext supplies the typed input and
// captures both output streams. The OrgNameUpdate fixture chooses its answer from the name in the
// request, while EnterprisePicker starts from a profile holding one usable and one expired key.
constexpr char kIntro[] =
    "\n\033[1mOrganization name\033[0m\n\n"
    "Your organization name is shown publicly alongside your agents.\n"
    "Names must be globally unique.\n";

TEST(FetchPublishContext, DecodesOnlyAGoodAnswer) {
  struct Case {
    FakeResponse response;
    std::optional<PublishContext> want;
  };
  // Unknown fields are ignored, and a null name or missing count falls back to "" and 0. A good
  // body doesn't rescue a 500 or a 201. One wrongly typed field, such as an "agentCount" of "2" or
  // 1.5, discards the whole answer even though "orgId" is fine.
  const Case cases[] = {
      {{200, R"({"orgId":"org_9","orgName":"Acme","agentCount":3,"extra":true})"},
       PublishContext{"org_9", "Acme", 3}},
      {{200, R"({"orgId":"org_9","orgName":null})"}, PublishContext{"org_9", "", 0}},
      {{500, R"({"orgId":"org_9","orgName":"Acme","agentCount":3})"}, std::nullopt},
      {{201, R"({"orgId":"org_9"})"}, std::nullopt},
      {{200, "not json"}, std::nullopt},
      {{200, "[]"}, std::nullopt},
      {{200, "null"}, std::nullopt},
      {{200, R"({"orgId":7})"}, std::nullopt},
      {{200, R"({"orgId":"o","agentCount":"2"})"}, std::nullopt},
      {{200, R"({"orgId":"o","agentCount":1.5})"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response.body);
    // A new server for each row keeps the request count below at one per row.
    FakeServer server;
    // The "/base" prefix shows that a path in the backend URL is kept in front of the API path.
    server.Route("GET", "/base/api/v1/registry/publish-context", c.response);
    support::CurlTransport http;
    const auto got = FetchPublishContext(http, server.url() + "/base", "sk_key");
    // Has to be an ASSERT: the comparisons below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->org_id, c.want->org_id);
      EXPECT_EQ(got->org_name, c.want->org_name);
      EXPECT_EQ(got->agent_count, c.want->agent_count);
    }
    const auto reqs = server.requests();
    // Holds for the failing rows too, so a bad answer is not retried.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk_key");
    EXPECT_EQ(reqs[0].Header("Kestal-Protocol-Version"), "2026-05-01");
  }
}

TEST(FetchPublishContext, NeedsBackendAndKeyAndSurvivesADeadBackend) {
  FakeServer server;
  support::CurlTransport http;
  EXPECT_FALSE(FetchPublishContext(http, "", "sk_key"));
  EXPECT_FALSE(FetchPublishContext(http, server.url(), ""));
  // The second call had a working URL, so an empty log proves that the missing key stopped it
  // before anything was sent.
  EXPECT_TRUE(server.requests().empty());
  // Relies on nothing listening on this port: a refused connection must give nullopt like any
  // other failure.
  EXPECT_FALSE(FetchPublishContext(http, "http://127.0.0.1:9", "sk_key"));
}

TEST(UpdateOrgName, SendsOnePatchAndMapsTheAnswer) {
  struct Case {
    FakeResponse response;
    std::string want_error;  // "" = success
    bool taken;
  };
  // The 409 message is built from the requested name, and the backend's "dup" is ignored. For
  // other failures a non-empty "error" string is quoted; an empty string, an object or an HTML
  // page leaves only the status.
  const Case cases[] = {
      {{200, "{}"}, "", false},
      {{204, ""}, "", false},
      {{409, R"({"error":"dup"})"}, R"(organization name "New <Co>" is already taken)", true},
      {{500, R"({"error":"db down"})"}, "failed to update organization name: db down", false},
      {{400, R"({"error":""})"}, "failed to update organization name: HTTP 400", false},
      {{403, R"({"error":{"m":1}})"}, "failed to update organization name: HTTP 403", false},
      {{502, "<html>bad gateway</html>"}, "failed to update organization name: HTTP 502", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response.body);
    FakeServer server;
    server.Route("PATCH", "/api/v1/orgs/org_1", c.response);
    support::CurlTransport http;
    const auto got = UpdateOrgName(http, server.url(), "sk_key", "org_1", "New <Co>");
    if (c.want_error.empty()) {
      EXPECT_TRUE(got) << got.error().what();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().what(), c.want_error);
      // Only the 409 row may carry this detail, because its presence is what makes
      // applyOrgNameUpdate ask again or fail.
      const auto* taken = got.error().Find<OrgNameTakenError>();
      EXPECT_EQ(taken != nullptr, c.taken);
      if (taken != nullptr) {
        EXPECT_EQ(taken->name, "New <Co>");
      }
    }
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, R"({"name":"New \u003cCo\u003e"})");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk_key");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].Header("Kestal-Protocol-Version"), "2026-05-01");
  }
}

TEST(UpdateOrgName, RefusesWithoutBackendOrKeyAndReportsTransportErrors) {
  support::CurlTransport http;
  // Nothing needs to listen here, since the check on empty arguments comes before any request.
  EXPECT_EQ(UpdateOrgName(http, "", "k", "o", "n").error().what(),
            "backend URL and API key required");
  EXPECT_EQ(UpdateOrgName(http, "http://x", "", "o", "n").error().what(),
            "backend URL and API key required");
  const auto dead = UpdateOrgName(http, "http://127.0.0.1:9", "k", "o", "n");
  ASSERT_FALSE(dead);
  // Only the beginning is compared, as the reason after the colon comes from the transport.
  EXPECT_TRUE(dead.error().what().starts_with(
      "failed to update organization name: Patch \"http://127.0.0.1:9/api/v1/orgs/o\": "))
      << dead.error().what();
}

TEST(PromptOrgName, AsksOnlyAFirstTimePublisherInATerminal) {
  // Ends in one more line feed than HelpOrgNameText returns, because readOrgName adds it after the
  // help.
  const std::string help =
      "  Your organization name appears on Acme Cloud alongside your agents.\n"
      "  It must be globally unique (like agent names). Leave blank to keep the current\n"
      "  name. You can change it later from the dashboard.\n";
  const std::string ask = "\nOrganization name [Old Co] (? for help): ";
  // The two contexts differ only in the agent count, 0 against 2, which decides whether a question
  // is asked.
  const PublishContext first{"org_1", "Old Co", 0};
  const PublishContext seasoned{"org_1", "Old Co", 2};
  struct Case {
    const char* name;
    std::optional<PublishContext> context;
    std::optional<std::string> flag;
    bool non_interactive;
    std::string input;
    std::string want;
    std::string want_out;
  };
  // Rows that must not ask still have input waiting, so a stray prompt would show up in the result
  // or the output. Without a context even the flag's value is dropped. In the help row the intro
  // appears once but the question twice, and the answer loses its outer spaces.
  const Case cases[] = {
      {"no context", std::nullopt, "Flagged", false, "x\n", "", ""},
      {"flag wins without a question", seasoned, "Flagged", false, "x\n", "Flagged", ""},
      {"empty flag keeps the name", first, "", false, "x\n", "", ""},
      {"enter keeps the name", first, std::nullopt, false, "\n", "", kIntro + ask},
      {"help then an answer", first, std::nullopt, false, "?\n  New Co  \n", "New Co",
       kIntro + ask + help + ask},
      {"end of input", first, std::nullopt, false, "", "", kIntro + ask},
      {"agents already published", seasoned, std::nullopt, false, "New\n", "", ""},
      {"not interactive", first, std::nullopt, true, "New\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestContext tc(c.input);
    tc.ctx().settings.product_name = "Acme Cloud";
    EXPECT_EQ(PromptOrgName(tc.ctx(), c.context, c.flag, c.non_interactive).value(), c.want);
    EXPECT_EQ(tc.out(), c.want_out);
  }
}

class OrgNameUpdate : public ::testing::Test {
 protected:
  OrgNameUpdate() {
    // Answering by the name in the body lets one route serve a whole retry sequence: "Taken" and
    // "Taken Too" both match the first test and get 409, while "Free Co" reaches the 200.
    server_.Route("PATCH", "/api/v1/orgs/org_1", [](const testing::RecordedRequest& r) {
      if (r.body.find("Taken") != std::string::npos) {
        return FakeResponse{409, R"({"error":"taken"})"};
      }
      if (r.body.find("Broken") != std::string::npos) {
        return FakeResponse{500, R"({"error":"db down"})"};
      }
      return FakeResponse{200, "{}"};
    });
  }
  // Returns whole request bodies in the order they were recorded, not bare names.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& r : server_.requests()) {
      names.push_back(r.body);
    }
    return names;
  }
  FakeServer server_;
  const PublishContext context_{"org_1", "Old Co", 0};
};

TEST_F(OrgNameUpdate, TakenNamesAreAskedForAgainWhenAllowed) {
  // The input feeds the retries only. "Taken" is refused, "Taken Too" is read and refused, then
  // "Free Co" is read and accepted, which makes three PATCHes and two questions.
  testing::TestContext tc("Taken Too\nFree Co\n");
  ASSERT_TRUE(applyOrgNameUpdate(tc.ctx(), server_.url(), "sk", context_, "Taken", true));
  EXPECT_EQ(Names(), (std::vector<std::string>{R"({"name":"Taken"})", R"({"name":"Taken Too"})",
                                               R"({"name":"Free Co"})"}));
  const std::string ask = "\nOrganization name [Old Co] (? for help): ";
  EXPECT_EQ(tc.out(),
            "\n  Name \"Taken\" is already taken. Please choose a different name.\n" + ask +
                "\n  Name \"Taken Too\" is already taken. Please choose a different name.\n" + ask);
  EXPECT_EQ(tc.err(), "");
}

TEST_F(OrgNameUpdate, EmptyRetryKeepsTheNameAndOtherFailuresOnlyWarn) {
  testing::TestContext keep("\n");
  ASSERT_TRUE(applyOrgNameUpdate(keep.ctx(), server_.url(), "sk", context_, "Taken", true));
  // One PATCH means the blank answer was not sent as a name. This is checked before the next call
  // because both calls share the server's request log.
  EXPECT_EQ(Names().size(), 1u);

  testing::TestContext broken;
  // Asking again is allowed here, yet the 500 must not lead to a question: only a taken name does.
  ASSERT_TRUE(applyOrgNameUpdate(broken.ctx(), server_.url(), "sk", context_, "Broken", true));
  EXPECT_EQ(broken.err(),
            "Warning: could not update organization name: failed to update organization name: "
            "db down\n");
  EXPECT_EQ(broken.out(), "");
}

TEST_F(OrgNameUpdate, TakenNameIsFatalWhenItCannotBeAskedAgain) {
  // A usable answer is waiting, so the single request and empty output below prove that it was
  // never read.
  testing::TestContext tc("Free Co\n");
  const auto got = applyOrgNameUpdate(tc.ctx(), server_.url(), "sk", context_, "Taken", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().what(), R"(organization name "Taken" is already taken)");
  EXPECT_EQ(Names().size(), 1u);
  EXPECT_EQ(tc.out(), "");
}

TEST(PromptOrgChoice, OneAnswerPicksOrFails) {
  const std::vector<OrgChoice> orgs{{"o1", "Alpha"}, {"o2", "Beta"}};
  const std::string shown =
      "\nWhich organization should own this agent?\n  [1] Alpha\n  [2] Beta\nSelect organization: ";
  struct Case {
    std::string input;
    std::string want_id;  // "" = error
    std::string want_error;
  };
  // Text after the number is ignored and a leading plus is accepted. The row "\n1\n" fails on its
  // blank first line although a valid choice follows, since there is no second try. Only the row
  // with no input at all gets the other message.
  const Case cases[] = {
      {"2\n", "o2", ""},
      {"  1 please\n", "o1", ""},
      {"+2", "o2", ""},
      {"3\n", "", "invalid selection — expected 1..2"},
      {"0\n", "", "invalid selection — expected 1..2"},
      {"Beta\n", "", "invalid selection — expected 1..2"},
      {"\n1\n", "", "invalid selection — expected 1..2"},
      {"", "", "no input received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    testing::TestContext tc(c.input);
    const auto got = promptOrgChoice(tc.ctx(), orgs);
    // Checked for failing rows as well: the list and the question are printed before the answer is
    // judged.
    EXPECT_EQ(tc.out(), shown);
    if (c.want_id.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().what(), c.want_error);
    } else {
      ASSERT_TRUE(got) << got.error().what();
      EXPECT_EQ(got->id, c.want_id);
    }
  }
}

class EnterprisePicker : public ::testing::Test {
 protected:
  // The waiting answer picks the second organization, "o2", as soon as a test reaches the
  // question.
  EnterprisePicker() : tc_("2\n") {
    profiles::Profile p;
    p.base_url = server_.url();
    p.enterprise = true;
    p.default_org_id = "o1";
    // The key for "o1" has no expiry and stays usable, while the one for "o2" has expired by the
    // test context's clock and must be replaced.
    p.orgs = profiles::OrgKeys{
        {"o1", {"Alpha", "sk_alpha", "k1", {}}},
        {"o2", {"Beta", "sk_beta_old", "k2", *support::ParseTime("2026-01-01T00:00:00Z")}}};
    EXPECT_TRUE(profiles::Upsert(tc_.ctx().dirs, "corp", p, true));
    server_.Route("GET", "/api/v1/orgs",
                  FakeResponse{200, R"({"orgs":[{"id":"o1","name":"Alpha"},)"
                                    R"({"id":"o2","name":"Beta"}]})"});
    server_.Route("POST", "/api/auth/api-key/create",
                  FakeResponse{200, R"({"apiKey":"sk_beta_new","keyId":"k9",)"
                                    R"("expiresAt":"2027-02-03T04:05:06Z"})"});
  }
  // Reads the store again, so tests see what was really written and not an object they hold in
  // memory.
  profiles::Profile Stored() {
    auto store = profiles::Load(tc_.ctx().dirs);
    EXPECT_TRUE(store);
    return store->profiles.at("corp");
  }

  FakeServer server_;
  testing::TestContext tc_;
};

TEST_F(EnterprisePicker, PickingAnOrgWithAnExpiredKeyMintsAndStoresANewOne) {
  std::string key = "sk_alpha";
  // The added slash must be trimmed, or the first recorded path below would start with two.
  ASSERT_TRUE(applyEnterpriseOrgPicker(tc_.ctx(), server_.url() + "/", true, true, "", false, key));
  EXPECT_EQ(key, "sk_beta_new");
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v1/orgs");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk_alpha");
  // The listing doesn't send the version header that the naming requests carry.
  EXPECT_EQ(reqs[0].Header("Kestal-Protocol-Version"), "");
  // Minting for "o2" is authorised by the key the run started with, not by the expired key stored
  // for "o2".
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer sk_alpha");
  // The middle of the key's name is generated, so only the two ends of the body are compared.
  EXPECT_TRUE(reqs[1].body.starts_with(R"({"name":"cli-)")) << reqs[1].body;
  EXPECT_TRUE(reqs[1].body.ends_with(R"(","orgId":"o2"})")) << reqs[1].body;

  const profiles::Profile stored = Stored();
  EXPECT_EQ(stored.default_org_id, "o2");
  // Compares the complete entry, so the key id and the expiry parsed from the response must be
  // stored along with the key.
  EXPECT_EQ(stored.orgs->at("o2"), (profiles::OrgKey{"Beta", "sk_beta_new", "k9",
                                                     *support::ParseTime("2027-02-03T04:05:06Z")}));
  // Adding one organization's key must leave the others in place.
  EXPECT_EQ(stored.orgs->at("o1").api_key, "sk_alpha");
}

TEST_F(EnterprisePicker, AValidStoredKeyIsReusedAndBecomesTheDefault) {
  auto store = *profiles::Load(tc_.ctx().dirs);
  // Moves the default away from "o1" first; otherwise the final check would pass even if nothing
  // had been written.
  store.profiles["corp"].default_org_id = "o2";
  ASSERT_TRUE(profiles::Save(tc_.ctx().dirs, store));
  auto key = resolveOrgPublishKey(tc_.ctx(), server_.url(), "sk_beta_old", "corp", "o1", "Alpha");
  ASSERT_TRUE(key) << key.error().what();
  EXPECT_EQ(*key, "sk_alpha");
  // The unexpired key is found in the profile, so no mint request goes out.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(Stored().default_org_id, "o1");
}

TEST_F(EnterprisePicker, RunsOnlyForAnInteractiveEnterpriseRunWithoutAnExplicitKey) {
  struct Case {
    const char* name;
    bool enterprise, interactive;
    const char* flag;
    bool from_stdin;
  };
  // Each row breaks exactly one of the four conditions, so each condition is shown to be enough on
  // its own to skip the picker.
  const Case cases[] = {
      {"public network", false, true, "", false},
      {"not interactive", true, false, "", false},
      {"--api-key", true, true, "sk_flag", false},
      {"--api-key-stdin", true, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = "sk_alpha";
    ASSERT_TRUE(applyEnterpriseOrgPicker(tc_.ctx(), server_.url(), c.enterprise, c.interactive,
                                         c.flag, c.from_stdin, key));
    EXPECT_EQ(key, "sk_alpha");
  }
  // The fixture would have answered the listing and supplied a choice, so silence here means that
  // the picker returned at once.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(tc_.out(), "");
}

TEST_F(EnterprisePicker, FailuresStopBeforeAnythingChanges) {
  FakeServer single;
  single.Route("GET", "/api/v1/orgs", FakeResponse{200, R"({"orgs":[{"id":"o1","name":"A"}]})"});
  std::string key = "sk_alpha";
  ASSERT_TRUE(applyEnterpriseOrgPicker(tc_.ctx(), single.url(), true, true, "", false, key));
  EXPECT_EQ(key, "sk_alpha");
  // Checked before the failing mint below, which does print the list of organizations.
  EXPECT_EQ(tc_.out(), "");

  FakeServer denied;
  denied.Route("GET", "/api/v1/orgs", FakeResponse{401, "nope"});
  auto got = applyEnterpriseOrgPicker(tc_.ctx(), denied.url(), true, true, "", false, key);
  // The listing error is passed on without a prefix, unlike the mint error further down.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().what(), "GET /api/v1/orgs failed (HTTP 401): nope");

  FakeServer mint_fails;
  mint_fails.Route(
      "GET", "/api/v1/orgs",
      FakeResponse{200, R"({"orgs":[{"id":"o1","name":"A"},{"id":"o2","name":"B"}]})"});
  mint_fails.Route("POST", "/api/auth/api-key/create", FakeResponse{500, "boom"});
  // The first two calls ended before the question, so the fixture's "2" is still unread and picks
  // organization B here.
  got = applyEnterpriseOrgPicker(tc_.ctx(), mint_fails.url(), true, true, "", false, key);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().what(),
            "failed to create an API key for org B: POST /api/auth/api-key/create failed "
            "(HTTP 500): boom");
  // Minting comes before the store update and before the caller's key is assigned, so a failed
  // mint leaves both the key and the default organization as they were.
  EXPECT_EQ(key, "sk_alpha");
  EXPECT_EQ(Stored().default_org_id, "o1");
}

}  // namespace
}  // namespace kestal::publish
