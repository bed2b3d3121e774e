// kestal register end to end against a fake registry backend.
#include <gtest/gtest.h>

#include "registry_fixture.h"

namespace kestal::e2e {
namespace {

using testing::FakeResponse;

using RegisterTest = RegistryTest;

// \033[1m switches bold on and \033[0m resets it, so this matches the name only when it is printed
// bold.
constexpr const char* kCaption = "                    \033[1mmy_agent\033[0m\n";

// No listing or billing flag is passed: register settles on private and free by itself, where
// publish would ask or stop.
TEST_F(RegisterTest, SendsTheCardPrivateAndFree) {
  ServeDefaults();
  const Outcome o = Run(With({"register", "--api-key", "sk_flag"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.out.starts_with(std::string(kRegistryOkLines) +
                                "\nPublishing my_agent...\nVisibility: Private\nBilling: Free\n\n"))
      << o.out;
  // The caption sits between the two parts checked by starts_with and ends_with, so it needs its
  // own search.
  EXPECT_NE(o.out.find(kCaption), std::string::npos) << o.out;
  EXPECT_TRUE(
      o.out.ends_with(Congratulations("Private", "Free") +
                      "View: https://app.example/agents/my_agent\n"
                      "Next: invite organizations before they can use this agent.\n"
                      "To make this agent public or set pricing later, run `kestal publish`.\n"))
      << o.out;

  const auto sent = Published();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The body is compared as raw text, not parsed, so this pins the order of the keys, the spacing
  // and the exact form in which the card travels. PaidPublishFromFlags drops the card from its
  // comparison and leaves it to this test.
  EXPECT_EQ(sent[0].body, std::string(R"({"agentName":"my_agent","billingMode":"free","card":)") +
                              kRegistryCardWire +
                              R"(,"cliVersion":"1.0.10","listing":"private",)"
                              R"("preferredProtocolVersion":"2026-05-01",)"
                              R"("protocolVersions":["2026-05-01"]})");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer sk_flag");
  // The header has to carry the same version as preferredProtocolVersion in the body.
  EXPECT_EQ(sent[0].Header("Kestal-Protocol-Version"), "2026-05-01");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  // Not a terminal: no browser, and no rename.
  EXPECT_EQ(home_.Read("opened"), "");
  EXPECT_TRUE(server_.requests("/api/v1/orgs/org_1").empty());
}

TEST_F(RegisterTest, FirstRegistrationInATerminalOffersTheOrganizationName) {
  // An agentCount of 0 is what brings up the name question. TerminalRunAsksAndOpensTheAgentPage
  // answers with 4 and expects no such question.
  server_.Route("GET", "/api/v1/registry/publish-context",
                FakeResponse{200, R"({"orgId":"org_1","orgName":"Acme","agentCount":0})"});
  // The answer depends on the body, so a single route can refuse the first name and accept the
  // second.
  server_.Route("PATCH", "/api/v1/orgs/org_1", [](const testing::RecordedRequest& r) {
    return r.body.find("Taken") != std::string::npos ? FakeResponse{409, "{}"}
                                                     : FakeResponse{200, "{}"};
  });
  server_.Route("POST", "/api/v1/registry/agents", FakeResponse{200, R"({"id":"a1"})"});
  LogIn();
  Invocation inv = With({"register"});
  inv.env["KESTAL_APP_BASE_URL"] = "https://app.example";
  inv.pty = true;
  // The second step types nothing and only waits until the refusal is printed. The third then asks
  // for help at the repeated prompt, and the fourth waits for the last words of the help text
  // before it types a new name. So neither a refusal nor a request for help ends the question.
  inv.keys = {{"Organization name [Acme] (? for help): ", "Taken Co\r"},
              {"is already taken. Please choose a different name.", ""},
              {"(? for help): ", "?\r"},
              {"change it later from the dashboard.", "Acme Labs\r"}};
  const Outcome o = Run(inv);
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("Register an Agent\r\n\r\nAgent: my_agent\r\n\r\nYour agent will be private "
                       "(only organizations you invite can use it) and free.\r\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("Your organization name is shown publicly alongside your agents."),
            std::string::npos);
  EXPECT_NE(o.out.find("Name \"Taken Co\" is already taken. Please choose a different name."),
            std::string::npos);
  // Never asks for listing, billing or prices.
  EXPECT_EQ(o.out.find("Select visibility"), std::string::npos);
  EXPECT_EQ(o.out.find("Select billing"), std::string::npos);

  const auto renames = server_.requests("/api/v1/orgs/org_1");
  // Two requests for three typed answers: the question mark is handled locally and never sent as a
  // name.
  ASSERT_EQ(renames.size(), 2u);
  EXPECT_EQ(renames[0].body, R"({"name":"Taken Co"})");
  EXPECT_EQ(renames[1].body, R"({"name":"Acme Labs"})");
  EXPECT_EQ(renames[1].Header("Authorization"), "Bearer sk_saved");
  const auto sent = Published();
  ASSERT_EQ(sent.size(), 1u);
  // Registration is free, so no acceptance of terms may be recorded.
  EXPECT_EQ(sent[0].body.find("tcAcceptedAt"), std::string::npos);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer sk_saved");
  // The response has no address: the agent's page in the web app is shown and opened.
  EXPECT_NE(o.out.find("View: https://app.example/agents/my_agent\r\n"), std::string::npos);
  EXPECT_EQ(Opened(), "https://app.example/agents/my_agent\n");
}

// A taken name is the user's to correct, so it stops the command before anything is published. Any
// other rename failure must not block the registration.
TEST_F(RegisterTest, OrgNameFlagRenamesWithoutAskingAndATakenNameStops) {
  ServeDefaults();
  server_.Route("PATCH", "/api/v1/orgs/org_1", [](const testing::RecordedRequest& r) {
    return r.body.find("Taken") != std::string::npos ? FakeResponse{409, "{}"}
                                                     : FakeResponse{500, R"({"error":"db down"})"};
  });
  Invocation taken = With({"register", "--api-key", "sk", "--org-name", "Taken"});
  taken.stdin_null = true;  // interactive, but the name came from the flag
  Outcome o = Run(taken);
  EXPECT_EQ(o.status, 1);
  // Other text may come before the error on stderr, so only the end is compared.
  EXPECT_TRUE(o.err.ends_with("Error: organization name \"Taken\" is already taken\n")) << o.err;
  EXPECT_TRUE(Published().empty());

  // Another failure only warns, and the registration goes on.
  o = Run(With({"register", "--api-key", "sk", "--org-name", "New Name"}));
  EXPECT_EQ(o.status, 0) << o.err;
  // The warning quotes the error field of the 500 response, "db down". As the whole stream is
  // compared, nothing else may be printed there.
  EXPECT_EQ(o.err,
            "Warning: could not update organization name: failed to update organization "
            "name: db down\n");
  EXPECT_EQ(Published().size(), 1u);
  const auto renames = server_.requests("/api/v1/orgs/org_1");
  // The server is shared by both runs: entry 0 is the refused name, entry 1 the one that failed
  // with 500.
  ASSERT_EQ(renames.size(), 2u);
  EXPECT_EQ(renames[1].body, R"({"name":"New Name"})");
}

TEST_F(RegisterTest, RejectionsAreExplained) {
  // An empty args list means the saved login is used. stdin_data matters only for the case that
  // reads its key from standard input.
  struct Case {
    const char* name;
    FakeResponse response;
    std::vector<std::string> args;
    std::string stdin_data;
    std::string want;
  };
  // A 401 is explained by where the key came from, not by the server's text: "bad key" is not
  // shown, and neither is "not yours" for the 403. The code BillingModeInvalid decides the long
  // message whatever the status, here 409 and in the publish tests 400. Otherwise the server's
  // message is trimmed, so " name in use " loses its spaces, and one that is blank after trimming
  // gives way to the code, NameTaken.
  const Case cases[] = {
      {"401 with --api-key",
       {401, R"({"error":"bad key"})"},
       {"--api-key", "sk_bad"},
       "",
       "authentication failed — the provided --api-key was rejected; replace it with a valid key "
       "and retry"},
      {"401 with --api-key-stdin",
       {401, "{}"},
       {"--api-key-stdin"},
       "sk_in\n",
       "authentication failed — the API key provided via --api-key-stdin was rejected; replace it "
       "with a valid key and retry"},
      {"401 with the saved login",
       {401, "{}"},
       {},
       "",
       "authentication failed — run 'kestal login' to re-authenticate, then retry 'kestal "
       "register'"},
      {"403",
       {403, R"({"error":"not yours"})"},
       {},
       "",
       "permission denied (HTTP 403) — check that your API key owns this agent"},
      {"already paid",
       {409, R"({"code":"BillingModeInvalid","message":"cannot downgrade"})"},
       {},
       "",
       "register failed: Agent my_agent is already configured as a Paid agent. Please delete via "
       "the Kestal portal before publishing it as a Free agent."},
      {"message",
       {422, R"({"code":"NameTaken","message":" name in use "})"},
       {},
       "",
       "register failed: name in use"},
      {"code only",
       {422, R"({"code":"NameTaken","message":"  "})"},
       {},
       "",
       "register failed: NameTaken"},
  };
  // Needed by the cases without a key flag. In the first two cases the messages also show that a
  // key from a flag or from standard input is used ahead of the saved one.
  LogIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeServer server;
    server.Route("POST", "/api/v1/registry/agents", c.response);
    std::vector<std::string> args{"register"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Invocation inv{args, {{"KESTAL_BACKEND_URL", server.url()}}};
    inv.stdin_data = c.stdin_data;
    const Outcome o = Run(inv);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: " + c.want + "\n");
    // Exactly one request: a rejected registration is not tried again.
    EXPECT_EQ(server.requests("/api/v1/registry/agents").size(), 1u);
  }
}

TEST_F(RegisterTest, NothingIsSentWithoutKeyCardOrBackend) {
  ServeDefaults();
  // LogIn is not called in this test, so without a key flag there is nothing to authenticate with.
  Outcome o = Run(With({"register"}));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: not authenticated — run 'kestal login' first, or provide --api-key\n");

  // No stdin_data is set, so the command finds its input empty. That must be an error of its own
  // and not pass as an empty key.
  Invocation empty_stdin = With({"register", "--api-key-stdin"});
  o = Run(empty_stdin);
  EXPECT_EQ(o.err, "Error: --api-key-stdin: no input received on stdin\n");

  // The card is valid JSON but its identity is empty, so it is the card check that fails and not
  // the parser.
  work_.Write("other/card.json", R"({"identity":{}})");
  o = Run(With({"register", "other/card.json", "--api-key", "sk"}));
  EXPECT_EQ(o.status, 1);
  // The card was given as a relative path, but the message names the full one.
  EXPECT_TRUE(o.err.ends_with("Error: fix validation errors in " +
                              (work_.path() / "other/card.json").string() + " before publishing\n"))
      << o.err;
  EXPECT_NE(o.err.find("  [FAIL] "), std::string::npos) << o.err;

  // No backend anywhere: the remote configuration is unreachable too.
  o = Run({"register", "--api-key", "sk"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.ends_with("Error: KESTAL_BACKEND_URL must be set\n")) << o.err;
  // Covers all four runs above, since they share this server.
  EXPECT_TRUE(Published().empty());
}

TEST_F(RegisterTest, EnterpriseMembersPickTheOwningOrganization) {
  server_.Route("GET", "/api/v1/cli-config", FakeResponse{200, R"({"enterprise":true})"});
  server_.Route("GET", "/api/v1/orgs",
                FakeResponse{200, R"({"orgs":[{"id":"org_1","name":"Acme"},)"
                                  R"({"id":"org_2","name":"Beta"}]})"});
  // The store below holds a key for org_1 only, so choosing org_2 makes the command create one,
  // and this is the route it uses.
  server_.Route("POST", "/api/auth/api-key/create",
                FakeResponse{200, R"({"apiKey":"sk_beta","keyId":"k2","expiresAt":""})"});
  server_.Route("POST", "/api/v1/registry/agents",
                FakeResponse{200, R"({"agent":{"url":"https://corp.example/a/my_agent"}})"});
  // The backend comes from the base_url of this saved profile, so the runs below pass no
  // environment variable. org_1 is both the default and the only organization with a key, which
  // makes a switch to org_2 visible in the store.
  home_.Write(".config/kestal/contexts.json",
              R"({"schema_version":3,"active":"corp","profiles":{"corp":{"base_url":")" +
                  server_.url() +
                  R"(","enterprise":true,"default_org_id":"org_1","orgs":{"org_1":)"
                  R"({"org_name":"Acme","api_key":"sk_acme","key_id":"k1",)"
                  R"("expires_at":"0001-01-01T00:00:00Z"}}}}})",
              std::filesystem::perms(0600));

  // Although a default organization is saved, the question is still asked, and the end of input
  // fails the command instead of quietly falling back to that default.
  Invocation none{{"register"}};
  none.stdin_null = true;
  Outcome o = Run(none);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: no input received\n");
  EXPECT_TRUE(Published().empty());

  Invocation pick{{"register"}};
  pick.pty = true;
  // The list follows the order of the server's answer, so 2 means Beta, which is org_2.
  pick.keys = {{"Select organization: ", "2\r"}};
  o = Run(pick);
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("Which organization should own this agent?\r\n  [1] Acme\r\n  [2] Beta\r\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("Register an Agent"), std::string::npos);
  const auto sent = Published();
  ASSERT_EQ(sent.size(), 1u);
  // The key just created for org_2 must be used, not the saved sk_acme, or the agent would end up
  // with the wrong owner.
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer sk_beta");
  // The address comes from the url nested under "agent" in the publish response, so no page has to
  // be built from a base address.
  EXPECT_EQ(Opened(), "https://corp.example/a/my_agent\n");
  const std::string stored = home_.Read(".config/kestal/contexts.json");
  // The choice is saved as the new default together with its key, so the store stays consistent:
  // the default organization has a key of its own.
  EXPECT_NE(stored.find("\"default_org_id\": \"org_2\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"api_key\": \"sk_beta\""), std::string::npos) << stored;
  // On an enterprise instance the organization is never renamed.
  EXPECT_TRUE(server_.requests("/api/v1/registry/publish-context").empty());
}

}  // namespace
}  // namespace kestal::e2e
