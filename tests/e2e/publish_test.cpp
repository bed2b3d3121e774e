// kestal publish end to end against a fake registry backend.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "registry_fixture.h"

namespace kestal::e2e {
namespace {

using testing::FakeResponse;

using PublishTest = RegistryTest;

// Every question is answered by a flag, so this run follows the paid path from the price limits to
// the request body without a prompt.
TEST_F(PublishTest, PaidPublishFromFlags) {
  ServeDefaults();
  const Outcome o =
      Run(With({"publish", "--api-key", "sk_flag", "--listing", "public", "--billing-mode", "paid",
                "--price", "$0.25", "--free-units", "5", "--accept-terms"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // Only the start and the end of the output are fixed. What is printed between them is left to
  // RegisterTest, which looks for the caption there.
  EXPECT_TRUE(o.out.starts_with(std::string(kRegistryOkLines) +
                                "\nPublishing my_agent...\nVisibility: Public\nBilling: Paid\n"
                                "Price per task: $0.25\n"
                                "Free trial task runs per consumer organization: 5\n\n"))
      << o.out;
  EXPECT_TRUE(o.out.ends_with(Congratulations("Public", "Paid") +
                              "View: https://app.example/agents/my_agent\n"
                              "Next: keep your agent running so it can accept paid tasks.\n"))
      << o.out;

  // The price limits are fetched exactly once for a paid publish.
  EXPECT_EQ(server_.requests("/api/v1/pricing/limits").size(), 1u);
  const auto sent = Published();
  ASSERT_EQ(sent.size(), 1u);
  nlohmann::json body = nlohmann::json::parse(sent[0].body);
  // A missing field becomes an empty string here, so the size check below reports it instead of an
  // exception ending the test.
  const std::string accepted = body.value("tcAcceptedAt", "");
  EXPECT_EQ(accepted.size(), 20u) << accepted;  // RFC 3339 in UTC: 2026-05-01T12:00:00Z
  EXPECT_TRUE(accepted.ends_with("Z")) << accepted;
  // The acceptance time differs on each run, and the card is compared in full by the register
  // tests, so both are removed before the exact comparison.
  body.erase("tcAcceptedAt");
  body.erase("card");
  // nlohmann::json sorts object keys, so the dump can be compared as text whatever order the
  // command sent them in. The price "$0.25" must arrive without the dollar sign and with six
  // decimals, as the string "0.250000", while the 5 free units stay a number.
  EXPECT_EQ(body.dump(),
            R"({"agentName":"my_agent","billingMode":"paid","cliVersion":"1.0.10",)"
            R"("freeTasksPerConsumer":5,"listing":"public","preferredProtocolVersion":)"
            R"("2026-05-01","pricePerTask":"0.250000","protocolVersions":["2026-05-01"]})");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer sk_flag");
}

TEST_F(PublishTest, FlagAndServerErrors) {
  // With a saved login in place, a missing key cannot be the reason for any of the failures below.
  LogIn();
  // The sent flag separates mistakes found before any publish request from refusals by the server.
  // In the cases with sent false the 201 response is only a filler, and a publish that got through
  // would show up as status 0.
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    FakeResponse response;
    std::string want;
    bool sent;
  };
  // An empty price is an error of its own, not the same as leaving the flag out, and the empty
  // per-minute price is reported even though the billing mode is missing too. The code
  // BillingModeInvalid gets the long explanation only when a free publish was asked for. With
  // paid, the same code just passes on the server's message.
  const Case cases[] = {
      {"no listing",
       {"--billing-mode", "free"},
       {201, "{}"},
       "Missing --listing. Pass --listing public or --listing private.",
       false},
      {"empty price",
       {"--listing", "public", "--billing-mode", "paid", "--price", ""},
       {201, "{}"},
       "--price requires a non-empty decimal value",
       false},
      {"empty per-minute price",
       {"--listing", "public", "--price-per-minute", ""},
       {201, "{}"},
       "--price-per-minute requires a non-empty decimal value",
       false},
      {"paid without terms",
       {"--listing", "public", "--billing-mode", "paid", "--price", "1"},
       {201, "{}"},
       "Paid agents require --accept-terms to accept platform terms non-interactively.",
       false},
      {"already paid",
       {"--listing", "public", "--billing-mode", "free"},
       {400, R"({"code":"BillingModeInvalid","message":"whatever"})"},
       "publish failed: Agent my_agent is already configured as a Paid agent. Please delete via "
       "the Kestal portal before publishing it as a Free agent.",
       true},
      {"billing code while paid",
       {"--listing", "public", "--billing-mode", "paid", "--price", "1", "--accept-terms"},
       {400, R"({"code":"BillingModeInvalid","message":"nope"})"},
       "publish failed: nope",
       true},
      {"stored login rejected",
       {"--listing", "private", "--billing-mode", "free"},
       {401, "{}"},
       "authentication failed — run 'kestal login' to re-authenticate, then retry 'kestal publish'",
       true},
      {"bare failure",
       {"--listing", "private", "--billing-mode", "free"},
       {500, ""},
       "publish failed: 500 Internal Server Error",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts its request count at zero, so the check at the end of the
    // loop sees this case alone.
    testing::FakeServer server;
    server.Route("POST", "/api/v1/registry/agents", c.response);
    std::vector<std::string> args{"publish"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Outcome o = Run(Invocation{args, {{"KESTAL_BACKEND_URL", server.url()}}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: " + c.want + "\n");
    EXPECT_EQ(server.requests("/api/v1/registry/agents").size(), c.sent ? 1u : 0u);
  }
}

// No billing mode is given and no terminal is attached, which is an error elsewhere. On an
// enterprise instance the command settles on free by itself.
TEST_F(PublishTest, EnterpriseInstancesPublishFreeWithoutAsking) {
  server_.Route("GET", "/api/v1/cli-config", FakeResponse{200, R"({"enterprise":true})"});
  // An accepted publish whose answer has no body is still a success.
  server_.Route("POST", "/api/v1/registry/agents", FakeResponse{204, ""});
  // The card is named by a path below the working directory, with its handler written beside it.
  work_.Write("cards/a.json", kRegistryCard);
  work_.Write("cards/handler.py", "def handler(task):\n    return task\n");
  const Outcome o =
      Run(With({"publish", "cards/a.json", "--api-key", "sk", "--listing", "private"}));
  ASSERT_EQ(o.status, 0) << o.err;
  const auto sent = Published();
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body.at("billingMode"), "free");
  EXPECT_EQ(body.at("listing"), "private");
  // The acceptance time belongs to paid agents only, so a free publish must not claim that terms
  // were accepted.
  EXPECT_FALSE(body.contains("tcAcceptedAt"));
  // No address in the response and no web app origin: the backend's agent page.
  EXPECT_NE(o.out.find("View: " + server_.url() + "/agents/my_agent\n"), std::string::npos)
      << o.out;
  // The publish context tells whether to offer an organization name, a question that enterprise
  // instances do not get.
  EXPECT_TRUE(server_.requests("/api/v1/registry/publish-context").empty());
}

TEST_F(PublishTest, TerminalRunAsksAndOpensTheAgentPage) {
  server_.Route("GET", "/api/v1/registry/publish-context",
                FakeResponse{200, R"({"orgId":"org_1","orgName":"Acme","agentCount":4})"});
  // The first address is not a web address, and it must not be printed or handed to the browser.
  // The checks below expect the page built from KESTAL_APP_BASE_URL, not the https address in the
  // second field either. The raw string needs the x delimiter because the text itself contains a
  // bracket followed by a quote, which would end a plain one.
  server_.Route(
      "POST", "/api/v1/registry/agents",
      FakeResponse{201, R"x({"agentUrl":"javascript:alert(1)","url":"https://x.io/a"})x"});
  LogIn();
  Invocation inv = With({"publish"});
  inv.env["KESTAL_APP_BASE_URL"] = "https://app.example";
  // On a terminal each newline comes out as \r\n, so the texts expected below differ from those of
  // the piped runs.
  inv.pty = true;
  // Each step waits for its text and then types the answer, with \r as the Enter key. 2 picks
  // private and 1 picks free, as the request body confirms.
  inv.keys = {{"Select visibility [1/2] (? for help): ", "2\r"},
              {"Select billing [1/2] (? for help): ", "1\r"}};
  const Outcome o = Run(inv);
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("Publish an Agent\r\n\r\nAgent: my_agent\r\n\r\nWe'll collect the details "
                       "we need, then publish your agent.\r\n"),
            std::string::npos)
      << o.out;
  // An organization with agents is not asked for its name.
  EXPECT_EQ(o.out.find("Organization name"), std::string::npos);
  EXPECT_NE(o.out.find("View: https://app.example/agents/my_agent\r\n"), std::string::npos);
  // The exact match also shows that the page was opened once and not twice.
  EXPECT_EQ(Opened(), "https://app.example/agents/my_agent\n");
  const auto sent = Published();
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body.at("listing"), "private");
  EXPECT_EQ(body.at("billingMode"), "free");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer sk_saved");
}

// NO_COLOR (set and not empty) and a dumb terminal: the same output without a colour or
// bold sequence; an empty NO_COLOR changes nothing.
TEST_F(PublishTest, NoColorAndDumbTerminalsGetPlainText) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool plain;
  };
  const Case cases[] = {
      {"NO_COLOR", {{"NO_COLOR", "1"}}, true},
      {"TERM=dumb", {{"TERM", "dumb"}}, true},
      {"empty NO_COLOR", {{"NO_COLOR", ""}}, false},
  };
  ServeDefaults();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Invocation inv =
        With({"publish", "--api-key", "sk_flag", "--listing", "public", "--billing-mode", "free"});
    // The variables are added one by one so that those already set by With stay in place.
    for (const auto& [k, v] : c.env) {
      inv.env[k] = v;
    }
    const Outcome o = Run(inv);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string colored = Congratulations("Public", "Free");
    // Written out by hand, so that the plain form does not depend on the helper that builds the
    // coloured one.
    const std::string plain =
        "\n\nCongratulations! my_agent is published to Kestal Network.\n"
        "Visibility: Public\nBilling: Free\n";
    EXPECT_NE(o.out.find(c.plain ? plain : colored), std::string::npos) << o.out;
    // Works in both directions: plain output may not hold a single escape character, and the other
    // case must hold at least one. This run has no terminal, so colour does not depend on having
    // one.
    EXPECT_EQ(o.out.find('\033') == std::string::npos, c.plain) << o.out;
  }
}

// An opener that fails noisily: its chatter is not shown, one line says the page did not
// open and names it, and the address line stays.
TEST_F(PublishTest, AFailingBrowserOpenerIsOneLine) {
  ServeDefaults();
  LogIn();
  // This opener writes to both streams before it exits with 3, so the checks below cover each of
  // them: stdout must not mention it, and stderr may hold only the warning.
  WriteTool("xdg-open",
            "#!/bin/sh\n"
            "echo 'xdg-open: unexpected option'\n"
            "echo '/usr/bin/xdg-open: 882: www-browser: not found' >&2\n"
            "echo 'xdg-open: no method available for opening' >&2\n"
            "exit 3\n");
  // The flags answer every question, so the terminal is needed only because a browser is not
  // opened without one.
  Invocation inv = With({"publish", "--listing", "public", "--billing-mode", "free"});
  inv.pty = true;
  const Outcome o = Run(inv);
  // The agent is already published when the opener fails, so the command still succeeds.
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("View: https://app.example/agents/my_agent\r\n"), std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("xdg-open"), std::string::npos) << o.out;
  EXPECT_EQ(o.err,
            "Warning: could not open a browser for https://app.example/agents/my_agent: xdg-open "
            "exited with status 3\n");
}

TEST_F(PublishTest, CtrlCAtAQuestionEndsThePublishWithNothingSent) {
  ServeDefaults();
  LogIn();
  const std::string visibility = "Select visibility [1/2] (? for help): ";
  // \x03 is the byte a terminal sends for Ctrl-C. The first script stops at the first question,
  // the second answers it and stops at the next, so an answer already given must not lead to a
  // publish either.
  const std::vector<PtyStep> scripts[] = {
      {{visibility, "\x03"}},
      {{visibility, "2\r"}, {"Select billing [1/2] (? for help): ", "\x03"}},
  };
  for (const auto& keys : scripts) {
    // The last question reached names the failing script.
    SCOPED_TRACE(keys.back().expect);
    Invocation inv = With({"publish"});
    inv.pty = true;
    inv.keys = keys;
    inv.timeout = std::chrono::seconds(20);  // a prompt that ignores Ctrl-C waits for this
    const Outcome o = Run(inv);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_EQ(o.err, "Error: context canceled\n") << o.out;
    // Both scripts share one server, so this also fails if the earlier run sent something late.
    EXPECT_TRUE(Published().empty());
  }
}

TEST_F(PublishTest, FlagsThatAnswerEverythingSkipTheIntroduction) {
  ServeDefaults();
  Invocation inv =
      With({"publish", "--api-key", "sk", "--listing", "public", "--billing-mode", "free"});
  // Such a run still counts as interactive, but any question meets the end of input at once.
  // Success here therefore shows that nothing was asked.
  inv.stdin_null = true;
  Outcome o = Run(inv);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.find("Publish an Agent"), std::string::npos);
  EXPECT_TRUE(o.out.ends_with("Next: keep your agent running so consumers can use it.\n"));

  // A paid agent without --accept-terms still has questions to ask.
  inv.args = {"publish",        "--api-key", "sk",      "--listing", "public",
              "--billing-mode", "paid",      "--price", "1"};
  o = Run(inv);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("Publish an Agent"), std::string::npos);
  // The question about the terms reads the end of input, which must stop the command and not count
  // as a yes.
  EXPECT_EQ(o.err, "Error: no input received\n");
  // The one request belongs to the first run, so the second sent nothing.
  EXPECT_EQ(Published().size(), 1u);
}

}  // namespace
}  // namespace kestal::e2e
