// The Vercel upload against a fake Vercel API on loopback, on the fake clock.
#include "deploy/vercel.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/hash.h"
#include "testing/fake_server.h"
#include "testing/partner_upload.h"

namespace kestal::deploy {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::RecordedRequest;
using testing::TestContext;

// Drives the Vercel upload through a fake HTTP server and checks the returned URL or error text
// together with the requests that arrived. The fixture writes two files and lays down routes for a
// smooth run; a test then replaces single routes, a later route taking the place of an earlier one
// for the same method and path. Recorded requests pile up over a test, so a check after a second
// upload has to skip the earlier ones.
FakeResponse Json(const nlohmann::json& body, int status = 200) {
  return FakeResponse{status, body.dump()};
}

// The full text for a 403. The cases below put the prefix of the failing step in front.
const std::string kTeamScope =
    "authentication denied (HTTP 403) — the API token is likely scoped to a team. Set "
    "VERCEL_TEAM_ID to that team's id, or create a token scoped to the account that owns the "
    "project at https://vercel.com/account/tokens";

// The app is called "My App" here, while the routes and request bodies expect the project name
// "my-app".
class VercelTest : public testing::PartnerUploadTest {
 protected:
  VercelTest() : PartnerUploadTest("My App", "vercel", "vc-tok") {
    // The contents are 12 and 4 bytes long, the sizes the expected deployment body states. The
    // second file lies in a subdirectory, so its slash must survive into that body.
    Write("index.html", "<h1>app</h1>");
    Write("js/app.js", "go()");
    DefaultRoutes();
  }
  // A personal token, an existing project, a deployment ready at first look.
  void DefaultRoutes() {
    // Answers the scope probe. A success status is enough to settle the personal scope, so the
    // list can be empty.
    api_.Route("GET", "/v9/projects", Json({{"projects", nlohmann::json::array()}}));
    api_.Route("GET", "/v9/projects/my-app", Json({{"id", "prj"}}));
    api_.Route("POST", "/v2/files", FakeResponse{200, "{}"});
    // Only the id of this answer is used; the state and the URL are taken from the polling route
    // below.
    api_.Route("POST", "/v13/deployments",
               Json({{"id", "dpl_1"}, {"url", "my-app-abc.vercel.app"}, {"readyState", "QUEUED"}}));
    api_.Route("GET", "/v13/deployments/dpl_1",
               Json({{"readyState", "READY"},
                     {"url", "my-app-abc.vercel.app"},
                     {"alias", {"my-app.vercel.app"}}}));
  }
  // Leaves the timing at its default, which is where the "2m0s" of the timeout case comes from.
  Expected<std::string> Upload() { return vercelUploadAt(tc_.ctx(), creds_, web_, api_.url()); }
};

TEST_F(VercelTest, PersonalScopeUploadsEveryFileAndDeploys) {
  int polls = 0;
  // The first poll is still building, so a second one must follow. Two aliases show that the first
  // is chosen.
  api_.Route("GET", "/v13/deployments/dpl_1", [&](const RecordedRequest&) {
    return ++polls == 1 ? Json({{"readyState", "BUILDING"}})
                        : Json({{"readyState", "READY"},
                                {"url", "my-app-abc.vercel.app"},
                                {"alias", {"my-app.vercel.app", "other.vercel.app"}}});
  });
  auto url = Upload();
  ASSERT_TRUE(url.has_value()) << url.error().what();
  EXPECT_EQ(*url, "https://my-app.vercel.app");
  // Fixes the order: one probe, the lookup, both uploads before the deployment, then two polls.
  // The team list is missing because the personal probe succeeded.
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"GET /v9/projects?limit=1", "GET /v9/projects/my-app",
                                      "POST /v2/files", "POST /v2/files", "POST /v13/deployments",
                                      "GET /v13/deployments/dpl_1", "GET /v13/deployments/dpl_1"}));
  const auto reqs = api_.requests();
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("authorization"), "Bearer vc-tok");
    // An empty scope must leave the parameter out altogether, not send it empty.
    EXPECT_EQ(r.query.find("teamId"), std::string::npos) << r.target;
  }
  const std::string html_sha = support::HexEncode(support::Sha1("<h1>app</h1>"));
  const std::string js_sha = support::HexEncode(support::Sha1("go()"));
  EXPECT_EQ(reqs[2].body, "<h1>app</h1>");
  EXPECT_EQ(reqs[2].Header("x-vercel-digest"), html_sha);
  EXPECT_EQ(reqs[2].Header("content-type"), "application/octet-stream");
  EXPECT_EQ(reqs[2].Header("content-length"), "12");
  EXPECT_EQ(reqs[3].Header("x-vercel-digest"), js_sha);
  // Compared as text, not as parsed JSON, so the member order, the file order and the explicit
  // nulls count too.
  EXPECT_EQ(reqs[4].body,
            R"({"files":[{"file":"index.html","sha":")" + html_sha +
                R"(","size":12},{"file":"js/app.js","sha":")" + js_sha +
                R"(","size":4}],"name":"my-app","projectSettings":{"buildCommand":null,)"
                R"("devCommand":null,"framework":null,"installCommand":null,)"
                R"("outputDirectory":null},"target":"production"})");
  EXPECT_EQ(reqs[4].Header("content-type"), "application/json");
}

TEST_F(VercelTest, TeamScopeFromTheEnvironmentOrTheSearch) {
  // The outer blanks are trimmed, the inner one becomes "+" and "&" becomes "%26", so the id
  // cannot split the query.
  tc_.env().Set("VERCEL_TEAM_ID", " team a&b ");
  ASSERT_TRUE(Upload().has_value());
  for (const auto& r : api_.requests()) {
    EXPECT_TRUE(r.query.ends_with("teamId=team+a%26b")) << r.target;
  }
  EXPECT_TRUE(api_.requests("/v2/teams").empty());
  EXPECT_EQ(api_.requests("/v9/projects").size(), 0u);  // no probe

  // Personal probe refused; the second listed team is accepted.
  TestContext tc;
  api_.Route("GET", "/v9/projects", [](const RecordedRequest& r) {
    // Only t2 is let in. The list goes on to t3 to show that the search stops at the first team
    // accepted.
    return r.query == "limit=1&teamId=t2" ? Json({}) : FakeResponse{403, "{}"};
  });
  api_.Route("GET", "/v2/teams",
             Json({{"teams", {{{"id", "t1"}}, {{"id", "t2"}}, {{"id", "t3"}}}}}));
  const size_t before = api_.requests().size();
  // Uses tc because tc_ still holds VERCEL_TEAM_ID, which would skip the search.
  ASSERT_TRUE(vercelUploadAt(tc.ctx(), creds_, web_, api_.url()).has_value());
  std::vector<std::string> calls = Calls();
  // Drops the requests of the first upload, which the server still has on record.
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "GET /v9/projects?limit=1", "GET /v2/teams?limit=20",
                       "GET /v9/projects?limit=1&teamId=t1", "GET /v9/projects?limit=1&teamId=t2",
                       "GET /v9/projects/my-app?teamId=t2", "POST /v2/files?teamId=t2",
                       "POST /v2/files?teamId=t2", "POST /v13/deployments?teamId=t2",
                       "GET /v13/deployments/dpl_1?teamId=t2"}));

  // No team accepts: personal scope, and the first refused request tells why.
  TestContext none;
  // A fixed 403 replaces the function route, so t2 is now refused as well and the scope falls back
  // to empty.
  api_.Route("GET", "/v9/projects", FakeResponse{403, "{}"});
  api_.Route("GET", "/v9/projects/my-app", FakeResponse{403, "{}"});
  EXPECT_EQ(vercelUploadAt(none.ctx(), creds_, web_, api_.url()).error().what(),
            "vercel: ensure project: " + kTeamScope);
}

TEST_F(VercelTest, ProjectCreationAndFailures) {
  // The 404 leads into creation, and the 409 there must still let the upload finish.
  api_.Route("GET", "/v9/projects/my-app", FakeResponse{404, "{}"});
  api_.Route("POST", "/v10/projects", FakeResponse{409, "{}"});
  ASSERT_TRUE(Upload().has_value());
  EXPECT_EQ(api_.requests("/v10/projects").at(0).body, R"({"name":"my-app"})");

  struct Case {
    std::string method, path;
    FakeResponse response;
    std::string error;
  };
  // Each case breaks one route. The expected text also shows the layers of prefixes: for the
  // lookup's 500, vercelUploadAt adds "vercel: ensure project: " in front of the message from
  // vercelEnsureProjectAt.
  const Case cases[] = {
      {"GET", "/v9/projects/my-app", FakeResponse{500, ""},
       "vercel: ensure project: vercel: project lookup returned HTTP 500"},
      {"POST", "/v10/projects", FakeResponse{400, "bad name"},
       "vercel: ensure project: vercel: create project returned HTTP 400: bad name"},
      {"POST", "/v10/projects", FakeResponse{403, ""}, "vercel: ensure project: " + kTeamScope},
      {"POST", "/v2/files", FakeResponse{403, ""}, "vercel: upload file index.html: " + kTeamScope},
      {"POST", "/v2/files", FakeResponse{500, "disk full"},
       "vercel: upload file index.html: file upload returned HTTP 500: disk full"},
      {"POST", "/v13/deployments", FakeResponse{403, ""}, "vercel: " + kTeamScope},
      {"POST", "/v13/deployments", FakeResponse{400, R"({"error":{"code":"bad"}})"},
       R"(vercel: deploy returned no deployment ID (HTTP 400): {"error":{"code":"bad"}})"},
      {"POST", "/v13/deployments", FakeResponse{502, "<html>"},
       "vercel: parse deploy response: invalid JSON"},
      {"GET", "/v13/deployments/dpl_1", Json({{"readyState", "canceled"}}),
       "vercel: deployment dpl_1 reached terminal state \"canceled\""},
      {"GET", "/v13/deployments/dpl_1", Json({{"readyState", "ERROR"}}),
       "vercel: deployment dpl_1 reached terminal state \"ERROR\""},
      {"GET", "/v13/deployments/dpl_1", Json({{"readyState", "BUILDING"}}),
       "vercel: deploy timed out after 2m0s — check the Vercel dashboard for status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Routes outlast a turn of the loop, so the working set is restored first; otherwise the
    // failure of an earlier case could hide this one.
    DefaultRoutes();
    // Creation is reached only after a 404 lookup. For the other paths the lookup succeeds, so a
    // creation route left from an earlier case is not called.
    if (c.path == "/v10/projects") {
      api_.Route("GET", "/v9/projects/my-app", FakeResponse{404, "{}"});
    }
    // Set last, so that it wins over the default route for the same path.
    api_.Route(c.method, c.path, c.response);
    auto r = Upload();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what(), c.error);
  }
}

TEST_F(VercelTest, ReadyURLForms) {
  struct Case {
    nlohmann::json status;
    std::string want;
  };
  // In order: an alias that has its scheme already, a lower-case state with an empty alias list,
  // no alias member at all, and a ready deployment with neither address, which succeeds with an
  // empty URL.
  const Case cases[] = {
      {{{"readyState", "READY"}, {"url", "x.vercel.app"}, {"alias", {"https://a.example"}}},
       "https://a.example"},
      {{{"readyState", "ready"}, {"url", "x.vercel.app"}, {"alias", nlohmann::json::array()}},
       "https://x.vercel.app"},
      {{{"readyState", "READY"}, {"url", "https://x.vercel.app"}}, "https://x.vercel.app"},
      {{{"readyState", "READY"}}, ""},
  };
  for (const auto& c : cases) {
    api_.Route("GET", "/v13/deployments/dpl_1", Json(c.status));
    // Calls the polling directly, so only the status route matters and no scope, project or upload
    // is involved.
    auto r = vercelPollDeploymentAt(tc_.ctx(), "t", "", "dpl_1", api_.url());
    ASSERT_TRUE(r.has_value()) << r.error().what();
    EXPECT_EQ(*r, c.want) << c.status.dump();
  }
  EXPECT_EQ(vercelWithTeam("https://h/v9/projects?limit=1", "t 1"),
            "https://h/v9/projects?limit=1&teamId=t+1");
  EXPECT_EQ(vercelWithTeam("https://h/v2/files", ""), "https://h/v2/files");
}

}  // namespace
}  // namespace kestal::deploy
