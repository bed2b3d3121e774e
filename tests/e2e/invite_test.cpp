// kestal invite against a fake backend on loopback.
#include <gtest/gtest.h>

#include "harness.h"
#include "testing/fake_server.h"

namespace kestal::e2e {
namespace {

using testing::FakeResponse;
using testing::FakeServer;

// Runs the invite subcommands as real processes and checks both ends: the text the user sees and
// the HTTP requests that reach the fake server. A test first saves a login if the command needs
// one, then registers the routes, then calls Invite, which supplies the server's address. Failures
// go through ExpectError when the whole message is predictable. The server belongs to the fixture,
// so a test begins with no routes and no recorded requests.
class InviteTest : public E2ETest {
 protected:
  void LogIn() const { SaveLogin("org_1", "One", "sk_test_key"); }
  // Takes the arguments by value so the subcommand can be put in front: {"list", "myagent"} runs
  // as "invite list myagent".
  Outcome Invite(std::vector<std::string> args) const {
    args.insert(args.begin(), "invite");
    return Run(Invocation{args, {{"KESTAL_BACKEND_URL", server_.url()}}});
  }
  // Compares complete streams: a failed command prints nothing on stdout and a single error line
  // on stderr.
  void ExpectError(const Outcome& o, const std::string& message) const {
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: " + message + "\n");
  }

  FakeServer server_;
};

TEST_F(InviteTest, FlagAndLoginChecksComeBeforeAnyRequest) {
  // Not logged in: the flag checks still win, then the login check.
  ExpectError(Invite({"send", "myagent"}), "either --email or --org is required");
  // Two conditions fail here, both flags given and no login, and the flag error must be the one
  // reported.
  ExpectError(Invite({"revoke", "myagent", "--email", "a@x.io", "--org", "acme"}),
              "--email and --org are mutually exclusive");
  ExpectError(Invite({"send", "myagent", "--org", "acme"}),
              "not logged in — run 'kestal login' first");
  ExpectError(Invite({"list", "myagent"}), "not logged in — run 'kestal login' first");
  // Nothing may have been sent by the four failed commands, not even a lookup.
  EXPECT_TRUE(server_.requests().empty());

  // Logged in, but no backend anywhere (the remote configuration is unreachable).
  LogIn();
  // Calls Run directly because Invite would set KESTAL_BACKEND_URL. The failed fetch is just a
  // warning; the missing address is what ends the command.
  const Outcome o = Run({"invite", "grants", "myagent"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("Warning: failed to fetch remote config: ")) << o.err;
  EXPECT_TRUE(o.err.ends_with("\nError: KESTAL_BACKEND_URL must be set\n")) << o.err;

  // Nothing is expected to listen on this loopback port. The end of the message comes from the
  // system and can vary, so the comparison stops after the method and URL.
  const Outcome offline =
      Run(Invocation{{"invite", "accept", "tok"}, {{"KESTAL_BACKEND_URL", "http://127.0.0.1:9"}}});
  EXPECT_EQ(offline.status, 1);
  EXPECT_TRUE(offline.err.starts_with(
      "Error: request failed: Post \"http://127.0.0.1:9/api/v1/agent-invitations/accept\": "))
      << offline.err;
}

TEST_F(InviteTest, SendListAndAccept) {
  LogIn();
  server_.Route("POST", "/api/v1/agents/myagent/invitations", FakeResponse{201, "{}"});
  // The second invitation has a longer id but a shorter email and dates, so the widest cell isn't
  // in the same row for every column.
  server_.Route(
      "GET", "/api/v1/agents/myagent/invitations",
      FakeResponse{200, R"({"invitations":[)"
                        R"({"id":"inv_1","email":"ann@example.com","scope":"invoke",)"
                        R"("createdAt":"2026-01-01T00:00:00Z","expiresAt":"2026-01-08T00:00:00Z"},)"
                        R"({"id":"inv_22","email":"bo@x.io","scope":"admin",)"
                        R"("createdAt":"c","expiresAt":"e"}]})"});
  server_.Route("GET", "/api/v1/agents/empty/invitations",
                FakeResponse{200, R"({"invitations":[]})"});
  server_.Route("POST", "/api/v1/agent-invitations/accept",
                FakeResponse{200, R"({"agentName":"myagent"})"});

  Outcome o = Invite({"send", "myagent", "--org", "acme"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Invitation sent to org acme\n");
  o = Invite({"send", "myagent", "--email", "ann@example.com"});
  EXPECT_EQ(o.out, "Invitation sent to ann@example.com\n");
  // Read before the list command runs, because listing sends a GET to this same path and would
  // raise the count above two.
  const auto sent = server_.requests("/api/v1/agents/myagent/invitations");
  ASSERT_EQ(sent.size(), 2u);
  // An organization travels as targetOrgSlug and a person as email; the field that wasn't given is
  // left out, not sent empty.
  EXPECT_EQ(sent[0].body, R"({"targetOrgSlug":"acme"})");
  EXPECT_EQ(sent[1].body, R"({"email":"ann@example.com"})");
  EXPECT_EQ(sent[0].Header("authorization"), "Bearer sk_test_key");
  EXPECT_EQ(sent[0].Header("content-type"), "application/json");

  o = Invite({"list", "myagent"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "ID      EMAIL            SCOPE   CREATED               EXPIRES\n"
            "inv_1   ann@example.com  invoke  2026-01-01T00:00:00Z  2026-01-08T00:00:00Z\n"
            "inv_22  bo@x.io          admin   c                     e\n");
  EXPECT_EQ(Invite({"list", "empty"}).out, "No pending invitations.\n");

  o = Invite({"accept", "tok_123"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Access granted to myagent\n");
  EXPECT_EQ(server_.requests("/api/v1/agent-invitations/accept")[0].body, R"({"token":"tok_123"})");
}

TEST_F(InviteTest, GrantsAndRevoke) {
  LogIn();
  // Three shapes of grant: one held by a user, one by an organization, and one with no grantee at
  // all.
  server_.Route(
      "GET", "/api/v1/agents/myagent/grants",
      FakeResponse{
          200,
          R"({"grants":[)"
          R"({"id":"g_1","scope":"invoke","createdAt":"c1","granteeUser":{"name":"Ann","email":"ann@x.io"}},)"
          R"({"id":"g_2","scope":"invoke","createdAt":"c2","granteeOrg":{"id":"org_9","name":"Acme","slug":"acme"}},)"
          R"({"id":"g_3","scope":"admin","createdAt":"c3"}]})"});
  server_.Route("GET", "/api/v1/agents/none/grants", FakeResponse{200, R"({"grants":[]})"});
  server_.Route("DELETE", "/api/v1/agents/myagent/grants/g_2", FakeResponse{204, ""});
  server_.Route("DELETE", "/api/v1/agents/myagent/grants/g_1", FakeResponse{204, ""});

  Outcome o = Invite({"grants", "myagent"});
  EXPECT_EQ(o.status, 0) << o.err;
  // The grantee shows as the user's email or the organization's slug, and stays blank when the
  // grant names neither.
  EXPECT_EQ(o.out,
            "ID   SCOPE   GRANTEE   CREATED\n"
            "g_1  invoke  ann@x.io  c1\n"
            "g_2  invoke  acme      c2\n"
            "g_3  admin             c3\n");
  EXPECT_EQ(Invite({"grants", "none"}).out, "No active grants.\n");

  // An organization can be given by slug or by id. Both lead to g_2, and the message repeats what
  // was typed.
  for (const std::string org : {"acme", "org_9"}) {
    o = Invite({"revoke", "myagent", "--org", org});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Access revoked for org " + org + "\n");
  }
  // The fake server keeps returning the same grants after a delete, which is why the second revoke
  // still finds g_2 and sends another request.
  EXPECT_EQ(server_.requests("/api/v1/agents/myagent/grants/g_2").size(), 2u);
  o = Invite({"revoke", "myagent", "--email", "ann@x.io"});
  EXPECT_EQ(o.out, "Access revoked for ann@x.io\n");
  EXPECT_EQ(server_.requests("/api/v1/agents/myagent/grants/g_1")[0].method, "DELETE");

  ExpectError(Invite({"revoke", "myagent", "--email", "Ann@x.io"}),
              "no active grant found for email Ann@x.io");
  ExpectError(Invite({"revoke", "myagent", "--org", "Acme"}), "no active grant found for org Acme");
}

TEST_F(InviteTest, BackendErrorsAreMapped) {
  LogIn();
  // The replies cover an error field, a body that isn't JSON, a message field, and a success
  // status with an undecodable body. The first and third put their text after the status; the HTML
  // page is dropped and the status stands alone.
  server_.Route("POST", "/api/v1/agents/a/invitations",
                FakeResponse{403, R"({"error":"forbidden"})"});
  server_.Route("GET", "/api/v1/agents/a/invitations",
                FakeResponse{500, "<html>boom</html>", "text/html"});
  server_.Route("GET", "/api/v1/agents/a/grants",
                FakeResponse{404, R"({"message":"agent not found"})"});
  server_.Route("POST", "/api/v1/agent-invitations/accept", FakeResponse{200, "nope"});
  ExpectError(Invite({"send", "a", "--email", "x@y.z"}), "request failed (HTTP 403): forbidden");
  ExpectError(Invite({"list", "a"}), "request failed: HTTP 500");
  ExpectError(Invite({"grants", "a"}), "request failed (HTTP 404): agent not found");
  // Revoke has to look up the grants first, so it fails with the same error as the grants command
  // and never gets as far as a delete.
  ExpectError(Invite({"revoke", "a", "--org", "o"}), "request failed (HTTP 404): agent not found");
  const Outcome o = Invite({"accept", "t"});
  EXPECT_EQ(o.status, 1);
  // HTTP 200 isn't enough for success: the body must decode too. The parser's own wording follows
  // the prefix and isn't compared.
  EXPECT_TRUE(o.err.starts_with("Error: failed to decode response: ")) << o.err;
}

}  // namespace
}  // namespace kestal::e2e
