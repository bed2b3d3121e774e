// The hosting-partner stand-ins and the sites they deploy to, driven through their route
// tables with a fake clock: tokens, the adapters' call sequences, de-duplicated assets, and
// deployments that go live only once the delay has passed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "sandbox/cloudflare.h"
#include "sandbox/netlify.h"
#include "sandbox/partner_state.h"
#include "sandbox/sandbox.h"
#include "sandbox/sites.h"
#include "sandbox/vercel.h"
#include "sandbox/zip_reader.h"
#include "support/archive.h"
#include "support/clock.h"
#include "support/hash.h"
#include "testing/temp_dir.h"

namespace kestal::sandbox {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// SetUp gives this delay to Sites, and the tests advance the fake clock by exactly this much. They
// therefore also fix the boundary: a deployment counts as live at 1500 ms, not first at 1501.
constexpr milliseconds kLiveDelay{1500};

// Tests fill this by position, so the order of the fields is part of every call. The token is the
// bare value, to which Send adds the "Bearer " prefix. A test that needs headers but no query
// passes {} to hold the query's place.
struct Call {
  std::string method;
  std::string path;
  std::string token;
  std::string body;
  std::multimap<std::string, std::string> query = {};
  std::multimap<std::string, std::string> headers = {};
};

// The fixture keeps two route tables apart: routes_ answers the partner APIs and site_routes_
// serves the deployed pages, so a test can deploy through one and look at the result through the
// other. The order of the members matters, because state_ is built from dir_ and clock_, which
// must exist before it and outlive it.
class PartnersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sites_deps = state_.DepsFor("sites");
    // A fatal failure here also makes GoogleTest skip the test body, so tests can use sites_
    // without checking it.
    ASSERT_TRUE(sites_deps);
    auto sites = Sites::Create(*sites_deps, kLiveDelay);
    ASSERT_TRUE(sites) << sites.error().what();
    sites_ = std::move(*sites);
    sites_->SetOrigin("https://127.0.0.1:4443");
    sites_->AddRoutes(site_routes_);
  }

  template <typename T>
  std::unique_ptr<T> Make(const std::string& name, const std::string& origin) {
    auto deps = state_.DepsFor(name);
    // These are EXPECT and not ASSERT because the ASSERT macros return without a value, which does
    // not compile in a function that returns a pointer.
    EXPECT_TRUE(deps);
    auto made = T::Create(*deps, *sites_);
    EXPECT_TRUE(made);
    (*made)->SetOrigin(origin);
    (*made)->AddRoutes(routes_);
    // The explicit move is needed: *made is a member of a local wrapper, not a local variable, so
    // it would otherwise be copied, and a unique_ptr cannot be.
    return std::move(*made);
  }

  Response Send(const Call& c) const {
    Request r;
    r.method = c.method;
    r.path = c.path;
    r.query = c.query;
    r.headers = c.headers;
    if (!c.token.empty()) {
      // The name is in lower case because Request::Header lower-cases the name it looks up. An
      // empty token sends no header at all, which is how a test makes an unauthenticated call.
      r.headers.emplace("authorization", "Bearer " + c.token);
    }
    r.body = c.body;
    // Dispatch does not split off a query string, so parameters must come in Call::query and not
    // after a "?" in the path.
    return routes_.Dispatch(r);
  }

  // A JSON answer, checked for its status.
  json SendJson(const Call& c, int status) const {
    const Response res = Send(c);
    EXPECT_EQ(res.status, status) << c.method << " " << c.path << ": " << res.body;
    // With exceptions switched off, a body that is not JSON becomes a discarded value, so a caller
    // that only wants the status checked does not end in a parse exception.
    return json::parse(res.body, nullptr, false);
  }

  Response Fetch(const std::string& path) const {
    Request r;
    r.method = "GET";
    r.path = path;
    return site_routes_.Dispatch(r);
  }

  static std::string Token(const Service& service, const std::string& var) {
    for (const auto& [name, value] : service.Environment()) {
      if (name == var) {
        return value;
      }
    }
    return "";
  }

  testing::TempDir dir_;
  // Time stands at 50 years of 365 days (438,000 hours) after the clock's epoch and moves only
  // when a test calls Advance, so no test has to sleep.
  support::FakeClock clock_{support::Clock::TimePoint{} + std::chrono::hours(24 * 365 * 50)};
  StateDir state_{dir_.path(), clock_};
  std::unique_ptr<Sites> sites_;
  Routes routes_;
  Routes site_routes_;
};

TEST(PartnerStateTest, Base64DecodeAcceptsOnlyPaddedStandardBase64) {
  // The accepted cases cover no padding, one "=" and two. "/+8=" uses the two characters that
  // base64url replaces and decodes to bytes above 0x7f: the values 63, 62 and 60 give the bits of
  // ff ef.
  const struct {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"aGV5", "hey"},
      {"aA==", "h"},
      {"/+8=", "\xff\xef"},
      {"aGk", std::nullopt},   // not a multiple of 4
      {"a=k=", std::nullopt},  // padding inside
      {"aGk=aGk=", std::nullopt},
      {"a-_=", std::nullopt},  // base64url alphabet
      {"====", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Decode(c.text), c.want) << c.text;
  }
}

TEST(ZipReaderTest, ReadsBackWhatWasZippedAndRefusesOtherBytes) {
  const std::map<std::string, std::string> files{{"index.html", "<h1>hi</h1>"},
                                                 {"css/site.css", std::string(5000, 'x')}};
  auto zip = support::WriteZip(files);
  ASSERT_TRUE(zip);
  auto read = ReadZip(*zip);
  ASSERT_TRUE(read) << read.error().what();
  // Comparing the whole map catches a missing or extra entry as well as changed content, and
  // "css/site.css" shows that a name with a directory comes back intact.
  EXPECT_EQ(*read, files);
  EXPECT_FALSE(ReadZip("not a zip archive"));
}

// Two tokens take part. The API token opens the account and project calls, and the upload token
// fetched for the project opens the asset calls. The order is check-missing, upload,
// upsert-hashes, then the deployment, again with the API token.
TEST_F(PartnersTest, CloudflareDirectUploadSendsEachAssetOnceAndGoesLiveAfterTheDelay) {
  auto cf = Make<CloudflarePages>("cloudflare", "http://127.0.0.1:1001");
  const std::string token = Token(*cf, "CLOUDFLARE_API_TOKEN");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Send({"GET", "/client/v4/accounts", "wrong"}).status, 403);
  const json accounts = SendJson({"GET", "/client/v4/accounts", token}, 200);
  ASSERT_EQ(accounts["result"].size(), 1u);
  const std::string project = "/client/v4/accounts/acc_sandbox/pages/projects/shop";
  // The project does not exist yet under either account, so 403 here against 404 on the next call
  // shows that a foreign account is refused as such.
  EXPECT_EQ(Send({"GET", "/client/v4/accounts/other/pages/projects/shop", token}).status, 403);
  SendJson({"GET", project, token}, 404);
  const json created = SendJson(
      {"POST", "/client/v4/accounts/acc_sandbox/pages/projects", token, R"({"name":"shop"})"}, 200);
  EXPECT_EQ(created["result"]["subdomain"], "127.0.0.1:4443/cloudflare/shop/");
  SendJson({"POST", "/client/v4/accounts/acc_sandbox/pages/projects", token, R"({"name":"shop"})"},
           409);

  const std::string jwt = SendJson({"GET", project + "/upload-token", token}, 200)["result"]["jwt"];
  EXPECT_NE(jwt, token);
  const std::string hashes = R"({"hashes":["h1","h2"]})";
  // The API token is no substitute for the upload token on the asset routes.
  EXPECT_EQ(Send({"POST", "/client/v4/pages/assets/check-missing", token, hashes}).status, 401);
  EXPECT_EQ(SendJson({"POST", "/client/v4/pages/assets/check-missing", jwt, hashes}, 200)["result"],
            json::array({"h1", "h2"}));
  // Registering hashes whose content has not been uploaded is refused. The same call succeeds
  // further down, once both assets are there.
  SendJson({"POST", "/client/v4/pages/assets/upsert-hashes", jwt, hashes}, 400);
  const json items = json::array(
      {{{"key", "h1"}, {"value", support::Base64Encode("<h1>shop</h1>")}, {"base64", true}},
       {{"key", "h2"}, {"value", support::Base64Encode("body{}")}, {"base64", true}}});
  SendJson({"POST", "/client/v4/pages/assets/upload", jwt, R"([{"key":"h3","value":"%%"}])"}, 400);
  SendJson({"POST", "/client/v4/pages/assets/upload", jwt, items.dump()}, 200);
  EXPECT_EQ(SendJson({"POST", "/client/v4/pages/assets/check-missing", jwt, hashes}, 200)["result"],
            json::array());
  SendJson({"POST", "/client/v4/pages/assets/upsert-hashes", jwt, hashes}, 200);
  // The count is 2 because the refused upload of h3 left nothing behind. The call carries no
  // token, so the statistics are open to anyone.
  EXPECT_EQ(SendJson({"GET", "/sandbox/stats", ""}, 200)["uploadedAssets"], 2);

  // Call has no multipart field, so this request is built by hand. The manifest maps each path of
  // the site to the key of an uploaded asset.
  Request deploy;
  deploy.method = "POST";
  deploy.path = project + "/deployments";
  deploy.headers.emplace("authorization", "Bearer " + token);
  deploy.multipart.emplace("manifest", R"({"/index.html":"h1","/css/a.css":"h2"})");
  const json made = json::parse(routes_.Dispatch(deploy).body);
  ASSERT_EQ(made["success"], true) << made;
  const std::string poll = project + "/deployments/" + made["result"]["id"].get<std::string>();
  // The expected object stands in parentheses because the preprocessor would otherwise split the
  // macro's arguments at the commas inside the braces.
  EXPECT_EQ(SendJson({"GET", poll, token}, 200)["result"]["latest_stage"],
            (json{{"name", "build"}, {"status", "active"}}));
  EXPECT_EQ(Fetch("/cloudflare/shop/").status, 404);
  clock_.Advance(kLiveDelay);
  EXPECT_EQ(SendJson({"GET", poll, token}, 200)["result"]["latest_stage"],
            (json{{"name", "deploy"}, {"status", "success"}}));
  EXPECT_EQ(Fetch("/cloudflare/shop/").body, "<h1>shop</h1>");
  EXPECT_EQ(Fetch("/cloudflare/shop/css/a.css").content_type, "text/css; charset=utf-8");

  // Dispatch works on its own copy, so the request can be used again. The assignment replaces the
  // old manifest instead of adding a second one, and a key that was never uploaded makes the
  // deployment fail.
  deploy.multipart = {{"manifest", R"({"/index.html":"unknown"})"}};
  EXPECT_EQ(routes_.Dispatch(deploy).status, 400);
}

TEST_F(PartnersTest, NetlifyListsSitesAPageAtATimeAndDeploysZips) {
  auto netlify = Make<Netlify>("netlify", "http://127.0.0.1:1002");
  const std::string token = Token(*netlify, "NETLIFY_AUTH_TOKEN");
  EXPECT_EQ(Send({"GET", "/api/v1/user", "wrong"}).status, 401);
  SendJson({"GET", "/api/v1/user", token}, 200);
  // Three sites at two a page give pages of 2 and 1. "shop" is last both by creation and by name,
  // so it stands alone on page 2.
  for (const char* name : {"a", "b", "shop"}) {
    SendJson({"POST", "/api/v1/sites", token, json{{"name", name}}.dump()}, 201);
  }
  SendJson({"POST", "/api/v1/sites", token, R"({"name":"shop"})"}, 422);

  const Response first = Send({"GET", "/api/v1/sites", token, "", {{"per_page", "2"}}});
  EXPECT_EQ(json::parse(first.body).size(), 2u);
  // The "next" link is the only header, and the last page must have none, since its absence tells
  // a client to stop paging.
  ASSERT_EQ(first.headers.size(), 1u);
  EXPECT_EQ(first.headers[0].second,
            "<http://127.0.0.1:1002/api/v1/sites?per_page=2&page=2>; rel=\"next\"");
  const Response last =
      Send({"GET", "/api/v1/sites", token, "", {{"per_page", "2"}, {"page", "2"}}});
  const json rest = json::parse(last.body);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_TRUE(last.headers.empty());
  EXPECT_EQ(rest[0]["ssl_url"], "https://127.0.0.1:4443/netlify/shop/");

  const std::string site = rest[0]["id"];
  SendJson({"POST", "/api/v1/sites/" + site + "/deploys", token, "not a zip"}, 422);
  auto zip = support::WriteZip({{"index.html", "<h1>netlify</h1>"}});
  ASSERT_TRUE(zip);
  const json deploy = SendJson({"POST", "/api/v1/sites/" + site + "/deploys", token, *zip}, 200);
  const std::string poll = "/api/v1/deploys/" + deploy["id"].get<std::string>();
  EXPECT_EQ(SendJson({"GET", poll, token}, 200)["state"], "processing");
  clock_.Advance(kLiveDelay);
  const json ready = SendJson({"GET", poll, token}, 200);
  EXPECT_EQ(ready["state"], "ready");
  // The polling path names only the deploy, so the answer has to say which site it belongs to.
  EXPECT_EQ(ready["site_id"], site);
  EXPECT_EQ(Fetch("/netlify/shop/index.html").body, "<h1>netlify</h1>");
}

TEST_F(PartnersTest, VercelTakesFilesByDigestAndNeedsEveryOneBeforeDeploying) {
  auto vercel = Make<Vercel>("vercel", "http://127.0.0.1:1003");
  const std::string token = Token(*vercel, "VERCEL_TOKEN");
  EXPECT_EQ(Send({"GET", "/v9/projects", token, "", {{"teamId", "team_other"}}}).status, 403);
  SendJson({"GET", "/v9/projects", token, "", {{"teamId", Vercel::kTeamID}}}, 200);
  EXPECT_EQ(SendJson({"GET", "/v2/teams", token}, 200)["teams"][0]["id"], Vercel::kTeamID);
  SendJson({"GET", "/v9/projects/shop", token}, 404);
  SendJson({"POST", "/v10/projects", token, R"({"name":"shop"})"}, 200);
  SendJson({"POST", "/v10/projects", token, R"({"name":"shop"})"}, 409);
  SendJson({"GET", "/v9/projects/shop", token}, 200);

  const std::string page = "<h1>vercel</h1>";
  const std::string sha = support::HexEncode(support::Sha1(page));
  // The digest has the right length for SHA-1 but is not that of the page, so the upload is
  // refused. The empty braces hold the place of the query.
  SendJson({"POST", "/v2/files", token, page, {}, {{"x-vercel-digest", std::string(40, '0')}}},
           400);
  // The size is the length of the page: 4 characters for the opening tag, 6 for the word and 5 for
  // the closing tag make 15.
  const json body{{"name", "shop"},
                  {"target", "production"},
                  {"files", json::array({{{"file", "index.html"}, {"sha", sha}, {"size", 15}}})}};
  // The refusal lists the digests still to be uploaded, so a client can send those and repeat the
  // same body, as the next two calls do. It also shows that the mismatched upload was not kept.
  EXPECT_EQ(SendJson({"POST", "/v13/deployments", token, body.dump()}, 400)["error"]["missing"],
            json::array({sha}));
  SendJson({"POST", "/v2/files", token, page, {}, {{"x-vercel-digest", sha}}}, 200);
  const json made = SendJson({"POST", "/v13/deployments", token, body.dump()}, 200);
  const std::string poll = "/v13/deployments/" + made["id"].get<std::string>();
  EXPECT_EQ(SendJson({"GET", poll, token}, 200)["readyState"], "BUILDING");
  clock_.Advance(kLiveDelay);
  const json ready = SendJson({"GET", poll, token}, 200);
  EXPECT_EQ(ready["readyState"], "READY");
  EXPECT_EQ(ready["alias"], json::array({"127.0.0.1:4443/vercel/shop/"}));
  EXPECT_EQ(Fetch("/vercel/shop/").body, page);
}

// With the first deployment at time 0, v1 goes live at 1500 ms. v2 is deployed at that moment and
// goes live at 3000 ms, so in between v1 must still be served.
TEST_F(PartnersTest, SitesServeTheNewestLiveDeploymentUnderTheirPrefix) {
  ASSERT_TRUE(sites_->Deploy("netlify", "shop", {{"index.html", "v1"}, {"docs/index.html", "d"}}));
  clock_.Advance(kLiveDelay);
  ASSERT_TRUE(sites_->Deploy("netlify", "shop", {{"index.html", "v2"}}));
  // The paths ending in "/" are answered from the index.html of that directory. The last row has
  // the right site name under another partner, which must not find it.
  const struct {
    const char* path;
    int status;
    const char* body;
  } before[] = {
      {"/netlify/shop/", 200, "v1"},
      {"/netlify/shop/docs/", 200, "d"},
      {"/netlify/shop/missing.js", 404, "404 Not Found\n"},
      {"/netlify/other/", 404, "404 Not Found\n"},
      {"/vercel/shop/", 404, "404 Not Found\n"},
  };
  for (const auto& c : before) {
    const Response res = Fetch(c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
  }
  // Without the final slash a browser would resolve the page's relative links one level too high,
  // hence the redirect.
  const Response moved = Fetch("/netlify/shop");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers, (decltype(moved.headers){{"Location", "/netlify/shop/"}}));

  clock_.Advance(kLiveDelay);
  EXPECT_EQ(Fetch("/netlify/shop/").body, "v2");
  EXPECT_EQ(Fetch("/netlify/shop/docs/").status, 404);  // a deployment replaces the whole site
}

TEST_F(PartnersTest, CloudflareUploadTokensExpireWhenGivenALifetime) {
  auto deps = state_.DepsFor("cloudflare");
  ASSERT_TRUE(deps);
  // Make has no way to pass a lifetime, so the service is created here directly, with upload
  // tokens that last 60,000 ms.
  auto made = CloudflarePages::Create(*deps, *sites_, milliseconds(60000));
  ASSERT_TRUE(made);
  (*made)->AddRoutes(routes_);
  const std::string token = Token(**made, "CLOUDFLARE_API_TOKEN");
  SendJson({"POST", "/client/v4/accounts/acc_sandbox/pages/projects", token, R"({"name":"s"})"},
           200);
  const std::string tokens = "/client/v4/accounts/acc_sandbox/pages/projects/s/upload-token";
  const std::string check = "/client/v4/pages/assets/check-missing";
  const std::string hashes = R"({"hashes":["h1"]})";
  const std::string old_jwt = SendJson({"GET", tokens, token}, 200)["result"]["jwt"];
  // The limit is inclusive: a token exactly 60,000 ms old still passes, and one millisecond more
  // ends it.
  clock_.Advance(milliseconds(60000));
  SendJson({"POST", check, old_jwt, hashes}, 200);  // still within its minute
  clock_.Advance(milliseconds(1));
  SendJson({"POST", check, old_jwt, hashes}, 401);
  SendJson({"POST", "/client/v4/pages/assets/upload", old_jwt, "[]"}, 401);
  const std::string new_jwt = SendJson({"GET", tokens, token}, 200)["result"]["jwt"];
  EXPECT_NE(new_jwt, old_jwt);
  SendJson({"POST", check, new_jwt, hashes}, 200);
  // Forged issue times do not pass.
  for (const std::string& forged : {new_jwt + "0", new_jwt.substr(0, new_jwt.find('.')) + ".x",
                                    new_jwt.substr(0, new_jwt.find('.'))}) {
    // For a token "a.b" the three variants are "a.b0", "a.x" and "a": a longer second part, a
    // replaced one and none at all.
    SendJson({"POST", check, forged, hashes}, 401);
  }
}

// A second StateDir over the same directory plays the restarted process. The inner scope destroys
// the first service, so its token is copied out beforehand. No routes are needed, because the
// token is read from the service's environment.
TEST_F(PartnersTest, TokensSurviveARestartOnTheSameState) {
  std::string first;
  {
    auto cf = Make<CloudflarePages>("cloudflare", "http://127.0.0.1:1001");
    first = Token(*cf, "CLOUDFLARE_API_TOKEN");
  }
  StateDir again(dir_.path(), clock_);
  auto deps = again.DepsFor("cloudflare");
  ASSERT_TRUE(deps);
  auto cf = CloudflarePages::Create(*deps, *sites_);
  ASSERT_TRUE(cf);
  EXPECT_EQ(Token(**cf, "CLOUDFLARE_API_TOKEN"), first);
}

}  // namespace
}  // namespace kestal::sandbox
