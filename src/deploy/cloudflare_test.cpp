// The Cloudflare Pages upload against a fake Cloudflare API on loopback, on the fake clock.
#include "deploy/cloudflare.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "testing/fake_server.h"
#include "testing/partner_upload.h"

namespace kestal::deploy {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::RecordedRequest;
using testing::TestContext;

// Path only, without an origin: routes and recorded requests are keyed by it, while calls into the
// upload code get api_.url() put in front.
constexpr const char* kBase = "/client/v4";
// Holds the account id that the accounts route hands out and the project name given to the
// fixture's constructor. The three must agree, or the upload asks for paths that have no route.
constexpr const char* kProject = "/client/v4/accounts/acc-1/pages/projects/my-site";

FakeResponse Json(const nlohmann::json& body, int status = 200) {
  return FakeResponse{status, body.dump()};
}

// The answer to a poll. The id stays dep-1, matching the id that the create-deployment route
// returns, so only the stage name and status vary between tests.
nlohmann::json Stage(const std::string& name, const std::string& status) {
  return {{"success", true},
          {"result", {{"id", "dep-1"}, {"latest_stage", {{"name", name}, {"status", status}}}}}};
}

// Runs the whole upload against routes that all succeed by default. A test replaces the routes it
// cares about, calls Upload(), and then checks the returned URL or error, the recorded requests
// and the fake clock. Registering a method and path again replaces the earlier answer, so calling
// DefaultRoutes() a second time undoes a test's changes to these routes.
class CloudflareTest : public testing::PartnerUploadTest {
 protected:
  CloudflareTest() : PartnerUploadTest("my-site", "cloudflare", "api-tok") { DefaultRoutes(); }

  // A Cloudflare with one account, an existing project and a deployment live at first look.
  void DefaultRoutes() {
    // The extra brace level makes result an array holding one object; one level less would make it
    // a plain object, as in the project route below. Routes match without the query string, since
    // the client really asks for /accounts?per_page=2.
    api_.Route("GET", std::string(kBase) + "/accounts",
               Json({{"success", true}, {"result", {{{"id", "acc-1"}}}}}));
    api_.Route("GET", kProject, Json({{"result", {{"subdomain", "my-site-9x.pages.dev"}}}}));
    api_.Route("GET", std::string(kProject) + "/upload-token",
               Json({{"success", true}, {"result", {{"jwt", "the-jwt"}}}}));
    // Reports every hash as missing unless told otherwise.
    api_.Route("POST", std::string(kBase) + "/pages/assets/check-missing",
               [this](const RecordedRequest& r) {
                 // Answers with the subset of the posted hashes that is not in known_, in the
                 // order they were posted. Tests rely on that order when they look at upload items
                 // by index.
                 auto hashes = nlohmann::json::parse(r.body).at("hashes");
                 nlohmann::json missing = nlohmann::json::array();
                 for (const auto& h : hashes) {
                   if (!known_.contains(h.get<std::string>())) {
                     missing.push_back(h);
                   }
                 }
                 return Json({{"success", true}, {"result", missing}});
               });
    api_.Route("POST", std::string(kBase) + "/pages/assets/upload", Json({{"success", true}}));
    api_.Route("POST", std::string(kBase) + "/pages/assets/upsert-hashes",
               Json({{"success", true}}));
    api_.Route("POST", std::string(kProject) + "/deployments",
               Json({{"success", true}, {"result", {{"id", "dep-1"}}}}));
    // Already live at the first look, so a default upload polls once. It still costs one poll
    // interval on the fake clock, because the wait comes before the look.
    api_.Route("GET", std::string(kProject) + "/deployments/dep-1",
               Json(Stage("deploy", "success")));
  }

  // Runs every step with the default poll timing: 5 s between looks, 120 s in all. Routes,
  // environment and files under web_ are read during the call, so a test sets them up first.
  Expected<std::string> Upload() {
    return cloudflareUploadAt(tc_.ctx(), creds_, web_, api_.url() + kBase);
  }

  // Hashes the fake counts as already stored. The check-missing handler reads the set on each
  // request, so a test may fill it after the routes are registered.
  std::set<std::string> known_;
};

TEST(CloudflareAssets, HashTypeAndSharing) {
  // Reference values from `printf %s "$(base64 -w0 <file>)<ext>" | b3sum`, first 32 digits.
  EXPECT_EQ(cfAssetHash("index.html", "<h1>hi</h1>"), "e5e943f01929441dfbb0d4956a759fda");
  // Same content as above, but the extension is part of the hash, so the result differs. The dot
  // in the directory name checks that the extension is taken from the file name.
  EXPECT_EQ(cfAssetHash("dir.v2/notes.txt", "<h1>hi</h1>"), "d897f72ea1859928a5ea0cb571aebd63");
  EXPECT_EQ(cfAssetHash("LICENSE", ""), "af1349b9f5f9a1a6a0404dea36dcc949");
  EXPECT_EQ(cfAssetHash("a/b.js", ""), "a6afb12e4123b716c459ec5064b4061c");
  // A large file crosses the slices the Base64 text is hashed in.
  const std::string big(200'001, 'z');
  // Only content and extension count, not the directory or the base name. 200,001 bytes is a
  // multiple of three, so the Base64 text has 266,668 characters and no padding; the extra byte in
  // the next check brings padding in.
  EXPECT_EQ(cfAssetHash("x.bin", big), cfAssetHash("other/y.bin", big));
  EXPECT_NE(cfAssetHash("x.bin", big), cfAssetHash("x.bin", big + "z"));

  struct Case {
    const char* path;
    const char* type;
  };
  // Covers the rules of the lookup as well as the table: case is ignored, only the last extension
  // counts (x.tar.gz is looked up as gz), and a dot in a directory name does not make an
  // extension.
  const Case types[] = {
      {"index.HTML", "text/html; charset=utf-8"},
      {"a.htm", "text/html; charset=utf-8"},
      {"app.mjs", "text/javascript; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},
      {"d.json", "application/json"},
      {"i.SVG", "image/svg+xml"},
      {"m.wasm", "application/wasm"},
      {"p.jpeg", "image/jpeg"},
      {"f.xml", "text/xml; charset=utf-8"},
      {"README", "application/octet-stream"},
      {"x.tar.gz", "application/octet-stream"},
      {"dot.dir/file", "application/octet-stream"},
  };
  for (const auto& c : types) {
    EXPECT_EQ(cfContentType(c.path), c.type) << c.path;
  }

  const FileSet files = {
      {"index.html", "<h1>hi</h1>"}, {"copy.html", "<h1>hi</h1>"}, {"same.txt", "<h1>hi</h1>"}};
  // The content map holds views into files, so files must outlive assets; a temporary FileSet
  // passed here would leave them dangling.
  const CfAssets assets = cfBuildAssets(files);
  EXPECT_EQ(assets.hashes.size(), 2u);  // the two .html files share one asset
  EXPECT_EQ(assets.manifest.at("/index.html"), assets.manifest.at("/copy.html"));
  // An asset has a single content type per hash. Were the extension not hashed, same.txt and
  // index.html would share one entry and one of them would be served with the wrong type.
  EXPECT_NE(assets.manifest.at("/index.html"), assets.manifest.at("/same.txt"));
}

// Five files give four distinct hashes, since copy.html and index.html are equal, and one of the
// four is already known, so three assets are uploaded. The project does not exist yet, which adds
// the create call.
TEST_F(CloudflareTest, DeploysOnlyMissingAssetsWithASortedManifest) {
  Write("index.html", "<h1>hi</h1>");
  Write("copy.html", "<h1>hi</h1>");
  Write("notes.txt", "<h1>hi</h1>");
  Write("js/app.js", "console.log(1)");
  Write(".well-known/x", "hidden");
  known_.insert(cfAssetHash("js/app.js", "console.log(1)"));  // uploaded by an earlier deploy
  // A 404 on the lookup means the project has to be created; other error statuses end the deploy,
  // as the 403 case further down shows.
  api_.Route("GET", kProject, FakeResponse{404, "{}"});
  api_.Route("POST", std::string(kBase) + "/accounts/acc-1/pages/projects",
             Json({{"success", true}, {"result", {{"subdomain", "my-site-9x.pages.dev"}}}}));
  int polls = 0;
  // A successful build is not yet live, so the first answer must lead to a second poll. The
  // capital D in the second checks that stage names are compared without regard to case.
  api_.Route("GET", std::string(kProject) + "/deployments/dep-1", [&](const RecordedRequest&) {
    return Json(++polls == 1 ? Stage("build", "success") : Stage("Deploy", "success"));
  });

  auto url = Upload();
  ASSERT_TRUE(url.has_value()) << url.error().what();
  EXPECT_EQ(*url, "https://my-site-9x.pages.dev");

  const std::string proj = kProject;
  // The order is fixed by what each step needs: the account id is part of the project path, the
  // upload token belongs to the project, and the assets must be in place before a deployment
  // refers to them. The indexes into reqs below follow this list, so a new step shifts them.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "GET /client/v4/accounts?per_page=2",
                         "GET " + proj,
                         "POST /client/v4/accounts/acc-1/pages/projects",
                         "GET " + proj + "/upload-token",
                         "POST /client/v4/pages/assets/check-missing",
                         "POST /client/v4/pages/assets/upload",
                         "POST /client/v4/pages/assets/upsert-hashes",
                         "POST " + proj + "/deployments",
                         "GET " + proj + "/deployments/dep-1",
                         "GET " + proj + "/deployments/dep-1",
                     }));
  const auto reqs = api_.requests();
  for (const auto& r : reqs) {
    // Two credentials are in play: the asset endpoints take the short-lived upload token, and the
    // account, project and deployment endpoints take the API token.
    const bool jwt = r.path.starts_with("/client/v4/pages/assets/");
    EXPECT_EQ(r.Header("authorization"), jwt ? "Bearer the-jwt" : "Bearer api-tok") << r.target;
  }
  EXPECT_EQ(reqs[2].body, R"({"name":"my-site","production_branch":"main"})");
  EXPECT_EQ(reqs[2].Header("content-type"), "application/json");

  const std::string html = cfAssetHash("index.html", "<h1>hi</h1>");
  const std::string txt = cfAssetHash("notes.txt", "<h1>hi</h1>");
  const std::string js = cfAssetHash("js/app.js", "console.log(1)");
  const std::string hidden = cfAssetHash(".well-known/x", "hidden");
  // Paths in order: .well-known/x, copy.html, index.html, js/app.js, notes.txt.
  const std::string hashes =
      R"({"hashes":[")" + hidden + R"(",")" + html + R"(",")" + js + R"(",")" + txt + R"("]})";
  // Both calls carry all four distinct hashes, including the one already stored; only the upload
  // itself is cut down to the missing ones.
  EXPECT_EQ(reqs[4].body, hashes);
  EXPECT_EQ(reqs[6].body, hashes);

  // Only the three missing assets, each once, with its Base64 content and type.
  const auto items = nlohmann::json::parse(reqs[5].body);
  ASSERT_EQ(items.size(), 3u);
  // Parsing the expected text and dumping it again sorts its keys the same way as the item's, so
  // the order of fields in the request does not matter here.
  EXPECT_EQ(items[1].dump(),
            nlohmann::json::parse(R"({"key":")" + html +
                                  R"(","value":"PGgxPmhpPC9oMT4=","base64":true,)"
                                  R"("metadata":{"contentType":"text/html; charset=utf-8"}})")
                .dump());
  EXPECT_EQ(items[0]["key"], hidden);
  EXPECT_EQ(items[0]["metadata"]["contentType"], "application/octet-stream");
  EXPECT_EQ(items[2]["key"], txt);
  EXPECT_EQ(reqs[5].body.find(js), std::string::npos);

  // The manifest: one multipart field, paths sorted; the header names a random boundary.
  const std::string type = reqs[7].Header("content-type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  EXPECT_EQ(type.size(), std::string("multipart/form-data; boundary=").size() + 60);
  ASSERT_EQ(reqs[7].form.size(), 1u);
  EXPECT_EQ(reqs[7].form.begin()->first, "manifest");
  // Every path is listed, also js/app.js whose content was not sent this time and both paths that
  // share one hash. Paths gain a leading slash, and the dot sorts before letters, which puts
  // .well-known first.
  EXPECT_EQ(reqs[7].form.begin()->second,
            R"({"/.well-known/x":")" + hidden + R"(","/copy.html":")" + html +
                R"(","/index.html":")" + html + R"(","/js/app.js":")" + js + R"(","/notes.txt":")" +
                txt + "\"}");
}

TEST_F(CloudflareTest, NothingMissingEmptySiteAndDefaultSubdomain) {
  // The value is trimmed before use; with the blanks left in, the project path would not match any
  // route. Having it set also skips the account listing, which is checked below.
  tc_.env().Set("CLOUDFLARE_ACCOUNT_ID", "  acc-1 \n");
  // The project exists but its answer names no subdomain, so the URL falls back to the project
  // name plus .pages.dev.
  api_.Route("GET", kProject, Json({{"result", {}}}));
  auto url = Upload();
  ASSERT_TRUE(url.has_value()) << url.error().what();
  EXPECT_EQ(*url, "https://my-site.pages.dev");
  EXPECT_TRUE(api_.requests(std::string(kBase) + "/accounts").empty());
  // With nothing missing no upload request is sent at all, not even an empty batch. The upsert and
  // the deployment still go out, with an empty list and an empty manifest.
  EXPECT_TRUE(api_.requests(std::string(kBase) + "/pages/assets/upload").empty());
  EXPECT_EQ(api_.requests(std::string(kBase) + "/pages/assets/upsert-hashes").at(0).body,
            R"({"hashes":[]})");
  const auto deployment = api_.requests(std::string(kProject) + "/deployments").at(0);
  EXPECT_EQ(deployment.form, (std::multimap<std::string, std::string>{{"manifest", "{}"}}));
}

TEST_F(CloudflareTest, UploadsInBatchesOfTwoHundred) {
  FileSet files;
  for (int i = 0; i < 450; ++i) {
    // Each file needs its own content, as equal text files would share a hash and leave fewer than
    // 450 assets to split into 200, 200 and 50.
    files["f" + std::to_string(i) + ".txt"] = "content " + std::to_string(i);
  }
  const CfAssets assets = cfBuildAssets(files);
  ASSERT_EQ(assets.hashes.size(), 450u);
  // This overload takes a bare token string. All hashes are passed as missing, so no check-missing
  // call is needed first.
  ASSERT_TRUE(cfUploadAssetsAt(tc_.ctx(), "jwt", assets.hashes, assets, api_.url() + kBase));
  const auto uploads = api_.requests(std::string(kBase) + "/pages/assets/upload");
  ASSERT_EQ(uploads.size(), 3u);
  std::vector<size_t> sizes;
  std::vector<std::string> order;
  for (const auto& u : uploads) {
    const auto items = nlohmann::json::parse(u.body);
    sizes.push_back(items.size());
    for (const auto& item : items) {
      order.push_back(item["key"]);
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{200, 200, 50}));
  EXPECT_EQ(order, assets.hashes);  // the order the server listed them in

  // A hash the server names but the local files lack is an error, not skipped. The message has no
  // "cloudflare: upload assets:" in front because the full upload adds that, not this step.
  auto unknown = cfUploadAssetsAt(tc_.ctx(), "jwt", {"feed"}, assets, api_.url() + kBase);
  EXPECT_EQ(unknown.error().what(), "missing hash feed not in local file set");
}

TEST_F(CloudflareTest, AccountDiscovery) {
  const std::string hint = "(find it at https://dash.cloudflare.com/ or via `wrangler whoami`)";
  struct Case {
    FakeResponse response;
    std::string error;
  };
  // Shows which text an error gets: 403 is reported as denied; otherwise the first API error
  // message is used if there is one; failing that, the HTTP status and the trimmed body. An empty
  // list and a list of two both end with the hint, since neither tells which account to use.
  const Case cases[] = {
      {Json({{"success", true}, {"result", {{{"id", "a"}}, {{"id", "b"}}}}}),
       "cloudflare: get account ID: this token can access multiple Cloudflare accounts — set "
       "CLOUDFLARE_ACCOUNT_ID to the one to deploy to " +
           hint},
      {Json({{"success", true}, {"result", nlohmann::json::array()}}),
       "cloudflare: get account ID: could not auto-discover a Cloudflare account for this "
       "token (the token may be scoped to a specific account and cannot list accounts) — set "
       "CLOUDFLARE_ACCOUNT_ID to your account ID " +
           hint},
      {FakeResponse{403, "{}"}, "cloudflare: get account ID: authentication denied (HTTP 403)"},
      {Json({{"success", false}, {"errors", {{{"message", "rate limited"}}}}}, 429),
       "cloudflare: get account ID: listing accounts failed: rate limited"},
      {FakeResponse{500, " {\"success\":false} \n"},
       "cloudflare: get account ID: listing accounts failed (HTTP 500): {\"success\":false}"},
      // Answers of another shape are failures, never an exception.
      {FakeResponse{200, "\"ok\""},
       "cloudflare: get account ID: listing accounts failed (HTTP 200): \"ok\""},
      {FakeResponse{200, "{\"success\":\"yes\"}"},
       "cloudflare: get account ID: listing accounts failed (HTTP 200): {\"success\":\"yes\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    api_.Route("GET", std::string(kBase) + "/accounts", c.response);
    auto r = Upload();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what(), c.error);
  }
  // A body that is not JSON at all. Only the start of the message is compared, as what follows
  // depends on the parser.
  api_.Route("GET", std::string(kBase) + "/accounts", FakeResponse{502, "<html>"});
  EXPECT_TRUE(Upload().error().what().starts_with(
      "cloudflare: get account ID: parse accounts response (HTTP 502): "));
  // Requests pile up over the whole test, so this one check covers every failure above: none went
  // on to the project step.
  EXPECT_TRUE(api_.requests(kProject).empty());
}

TEST_F(CloudflareTest, StepFailuresAreWrappedAndStopTheUpload) {
  struct Case {
    std::string method, path;
    FakeResponse response;
    std::string error;
  };
  const std::string proj = kProject;
  // Each case breaks one step and expects "cloudflare: <step>: <reason>"; a failed stage carries
  // no step name and prints the stage as received. Some answers are HTTP 200 yet unusable, such as
  // an empty JWT or a missing deployment id, and must fail too.
  const Case cases[] = {
      {"GET", proj, FakeResponse{403, "{}"},
       "cloudflare: ensure project: project lookup returned HTTP 403"},
      {"GET", proj + "/upload-token", Json({{"success", true}, {"result", {{"jwt", ""}}}}),
       "cloudflare: get upload token: upload-token returned an empty JWT"},
      {"GET", proj + "/upload-token", FakeResponse{401, "{}"},
       "cloudflare: get upload token: authentication denied (HTTP 401) — check your API token "
       "scopes"},
      {"GET", proj + "/upload-token", FakeResponse{500, "boom"},
       "cloudflare: get upload token: upload-token returned HTTP 500: boom"},
      {"POST", std::string(kBase) + "/pages/assets/check-missing", FakeResponse{400, "bad"},
       "cloudflare: check missing: check-missing returned HTTP 400: bad"},
      {"POST", std::string(kBase) + "/pages/assets/upload", FakeResponse{413, "too big"},
       "cloudflare: upload assets: upload returned HTTP 413: too big"},
      {"POST", std::string(kBase) + "/pages/assets/upsert-hashes", FakeResponse{500, "no"},
       "cloudflare: upsert hashes: upsert-hashes returned HTTP 500: no"},
      {"POST", proj + "/deployments", FakeResponse{403, "{}"},
       "cloudflare: create deployment: authentication denied (HTTP 403) — check your API "
       "token scopes"},
      {"POST", proj + "/deployments",
       Json({{"success", false}, {"errors", {{{"message", "quota"}}}}}, 400),
       "cloudflare: create deployment: deploy failed: quota"},
      {"POST", proj + "/deployments", Json({{"success", false}}, 400),
       "cloudflare: create deployment: deploy failed (HTTP 400): {\"success\":false}"},
      {"POST", proj + "/deployments", Json({{"success", true}, {"result", {}}}),
       "cloudflare: create deployment: deploy succeeded but returned no deployment ID"},
      {"GET", proj + "/deployments/dep-1", Json(Stage("deploy", "Failure")),
       "cloudflare: deployment dep-1 failed at stage deploy/Failure"},
      {"GET", proj + "/deployments/dep-1", Json(Stage("build", "canceled")),
       "cloudflare: deployment dep-1 failed at stage build/canceled"},
  };
  // With an empty site the upload step would be skipped and its 413 case would not be reached.
  Write("index.html", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    api_.Route(c.method, c.path, c.response);
    auto r = Upload();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what(), c.error);
    // Puts back the route just broken, so that the next case fails only at its own step.
    DefaultRoutes();
  }
  // A project that does not exist and cannot be created.
  api_.Route("GET", kProject, FakeResponse{404, "{}"});
  api_.Route("POST", std::string(kBase) + "/accounts/acc-1/pages/projects", FakeResponse{409, ""});
  EXPECT_EQ(Upload().error().what(),
            "cloudflare: ensure project: create project returned HTTP 409");
}

TEST_F(CloudflareTest, PollTimesOutOnTheClockAndStopsAtCtrlC) {
  const std::string poll = std::string(kProject) + "/deployments/dep-1";
  const auto start = tc_.clock().Now();
  // A poll that fails or cannot be read does not end the deploy; it is passed over until the time
  // is up. As no stage was ever seen, the message names none.
  api_.Route("GET", poll, FakeResponse{500, "not json"});
  EXPECT_EQ(Upload().error().what(),
            "cloudflare: deploy timed out after 2m0s — check the Cloudflare dashboard for status");
  EXPECT_EQ(api_.requests(poll).size(), 24u);  // one every 5 s within 120 s
  // Exact because only waits move the fake clock: looks at 5, 10, ... 120 s, with all earlier
  // steps taking no time.
  EXPECT_EQ(tc_.clock().Now() - start, std::chrono::seconds(120));

  api_.Route("GET", poll, Json(Stage("build", "active")));
  EXPECT_EQ(Upload().error().what(),
            "cloudflare: deploy timed out after 2m0s at stage build/active — check the "
            "Cloudflare dashboard for status");

  // Other settings, same rules.
  auto quick = cfPollDeploymentAt(tc_.ctx(), "t", "acc-1", "my-site", "dep-1", api_.url() + kBase,
                                  PollTiming{std::chrono::seconds(1), std::chrono::seconds(3)});
  // The duration in the message comes from the timing passed in, here a 1 s interval and a 3 s
  // limit.
  EXPECT_EQ(quick.error().what(),
            "cloudflare: deploy timed out after 3s at stage build/active — check the Cloudflare "
            "dashboard for status");

  // Ctrl-C during the wait ends the poll at once, with no further request.
  const size_t before = api_.requests(poll).size();
  // Cancels while the first poll is being answered, so that request completes and the wait after
  // it is the one cut short.
  api_.Route("GET", poll, [&](const RecordedRequest&) {
    tc_.ctx().cancel.Cancel();
    return Json(Stage("build", "active"));
  });
  const auto at = tc_.clock().Now();
  auto canceled = Upload();
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(canceled.error().Is(ErrorKind::kCanceled)) << canceled.error().what();
  EXPECT_EQ(api_.requests(poll).size(), before + 1);
  // These five seconds are the full wait before the first look; the canceled wait adds nothing.
  EXPECT_EQ(tc_.clock().Now() - at, std::chrono::seconds(5));
}

TEST_F(CloudflareTest, TransientFailuresOfRepeatableStepsAreRiddenOut) {
  Write("index.html", "<h1>hi</h1>");
  const std::string upload = std::string(kBase) + "/pages/assets/upload";
  const std::string check = std::string(kBase) + "/pages/assets/check-missing";
  int uploads = 0;
  // Fails twice in different ways, first with a plain 503 and then with a 429 that states its own
  // delay, so both kinds of wait are used before the third try succeeds.
  api_.Route("POST", upload, [&](const RecordedRequest&) {
    ++uploads;
    if (uploads == 1) {
      return FakeResponse{503, "busy"};
    }
    if (uploads == 2) {
      return FakeResponse{429, "slow down", "text/plain", {{"Retry-After", "4"}}};
    }
    return Json({{"success", true}});
  });
  int checks = 0;
  api_.Route("POST", check, [&](const RecordedRequest& r) {
    if (++checks == 1) {
      return FakeResponse{502, "<html>bad gateway</html>", "text/html"};
    }
    return Json({{"success", true}, {"result", nlohmann::json::parse(r.body).at("hashes")}});
  });
  const auto start = tc_.clock().Now();
  auto url = Upload();
  ASSERT_TRUE(url.has_value()) << url.error().what();
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(uploads, 3);
  const auto uploaded = api_.requests(upload);
  EXPECT_EQ(uploaded.front().body, uploaded.back().body) << "the same batch is sent again";
  // Back-off plus the honoured Retry-After, then one poll interval.
  EXPECT_GE(tc_.clock().Now() - start, std::chrono::seconds(4 + 5));

  // A deployment is created once: a gateway error is reported, not repeated.
  api_.Route("POST", std::string(kProject) + "/deployments", FakeResponse{502, "{}"});
  // Creating is not repeatable: a gateway error may hide a deployment that was in fact made, and a
  // second request could make another. Assets are keyed by their content, so sending them again
  // does no harm. The successful upload above already left one request, hence the count taken
  // before.
  const size_t before = api_.requests(std::string(kProject) + "/deployments").size();
  EXPECT_EQ(Upload().error().what(), "cloudflare: create deployment: deploy failed (HTTP 502): {}");
  EXPECT_EQ(api_.requests(std::string(kProject) + "/deployments").size(), before + 1);
}

TEST_F(CloudflareTest, APartnerThatAlwaysFailsGetsFiveTriesThenThePlainError) {
  Write("index.html", "x");
  const std::string upload = std::string(kBase) + "/pages/assets/upload";
  api_.Route("POST", upload, FakeResponse{503, "down for maintenance"});
  const auto start = tc_.clock().Now();
  EXPECT_EQ(Upload().error().what(),
            "cloudflare: upload assets: upload returned HTTP 503: down for maintenance");
  // Five tries mean four waits between them, which are the four terms added up below.
  EXPECT_EQ(api_.requests(upload).size(), 5u);
  // The deploy ends at the upload step, before any polling, so this time is back-off alone.
  const auto waited = tc_.clock().Now() - start;
  // 250 + 500 + 1000 + 2000 ms at most, half of it at least.
  EXPECT_GE(waited, std::chrono::milliseconds(1875));
  EXPECT_LE(waited, std::chrono::milliseconds(3750));
}

TEST_F(CloudflareTest, AnExpiredUploadTokenIsRenewedOncePerExpiry) {
  Write("index.html", "x");
  Write("b.html", "y");
  const std::string token_path = std::string(kProject) + "/upload-token";
  const std::string upload = std::string(kBase) + "/pages/assets/upload";
  // Counts token fetches and also numbers the tokens, so a request's header shows which one it
  // used.
  int issued = 0;
  api_.Route("GET", token_path, [&](const RecordedRequest&) {
    return Json({{"success", true}, {"result", {{"jwt", "jwt-" + std::to_string(++issued)}}}});
  });
  // jwt-1 expires after check-missing; jwt-2 lasts.
  api_.Route("POST", upload, [&](const RecordedRequest& r) {
    // Only the upload refuses jwt-1. The 401 triggers a fetch of jwt-2, and the same batch is sent
    // again with it and accepted.
    return r.Header("Authorization") == "Bearer jwt-1" ? FakeResponse{401, "expired"}
                                                       : Json({{"success", true}});
  });
  auto url = Upload();
  ASSERT_TRUE(url.has_value()) << url.error().what();
  EXPECT_EQ(issued, 2);
  const auto upserts = api_.requests(std::string(kBase) + "/pages/assets/upsert-hashes");
  ASSERT_EQ(upserts.size(), 1u);
  // The steps share one token object, so the renewal made during the upload carries over and the
  // upsert does not meet a 401 of its own.
  EXPECT_EQ(upserts[0].Header("Authorization"), "Bearer jwt-2");

  // A token refused right after it was fetched ends the deploy with the upload's error.
  issued = 0;
  // Now every token is refused: jwt-1 gets a 401, jwt-2 is fetched and gets one too. As jwt-2 has
  // not been accepted once, it is not renewed, which keeps this from looping; issued stays at 2.
  api_.Route("POST", upload, FakeResponse{401, "no uploads for you"});
  EXPECT_EQ(Upload().error().what(),
            "cloudflare: upload assets: upload returned HTTP 401: no uploads for you");
  EXPECT_EQ(issued, 2);
}

TEST_F(CloudflareTest, ALinkOutOfTheSiteIsRefusedBeforeAnyUpload) {
  Write("index.html", "x");
  // Next to the site directory, not inside it, so the link made below leads out of what is being
  // deployed.
  const fs::path secret = dir_.path() / "secret.txt";
  std::ofstream(secret) << "token";
  fs::create_symlink(secret, web_ / "leak.txt");
  auto r = Upload();
  ASSERT_FALSE(r.has_value());
  // The link is named by its path in the site but the target by its resolved path, hence
  // canonical(): the temporary directory may itself lie behind a link.
  EXPECT_EQ(r.error().what(), "cloudflare: collect files: refusing to upload symlink \"" +
                                  (web_ / "leak.txt").string() + "\": target \"" +
                                  fs::canonical(secret).string() +
                                  "\" escapes the deploy directory");
  // Account and project requests start with /client/v4/accounts/ and are not ruled out here; the
  // prefix covers the asset endpoints.
  for (const auto& req : api_.requests()) {
    EXPECT_FALSE(req.path.starts_with("/client/v4/pages/")) << req.path;
  }
}

TEST(CloudflareStage, Classification) {
  struct Case {
    const char* name;
    const char* status;
    CfStage want;
  };
  // Live needs both the name deploy and the status success. A failed or canceled status, in either
  // spelling, decides alone whatever the stage is. The rest, including an empty status, is
  // pending, so polling goes on until the time limit.
  const Case cases[] = {
      {"deploy", "success", CfStage::kLive},   {"DEPLOY", "Success", CfStage::kLive},
      {"build", "success", CfStage::kPending}, {"deploy", "active", CfStage::kPending},
      {"queued", "", CfStage::kPending},       {"build", "FAILED", CfStage::kFailed},
      {"deploy", "failure", CfStage::kFailed}, {"x", "Cancelled", CfStage::kFailed},
      {"x", "canceled", CfStage::kFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cfClassifyStage(c.name, c.status), c.want) << c.name << "/" << c.status;
  }
}

}  // namespace
}  // namespace kestal::deploy
