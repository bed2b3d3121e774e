// The Netlify upload against a fake Netlify API on loopback, on the fake clock.
#include "deploy/netlify.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/fake_server.h"
#include "testing/partner_upload.h"

namespace kestal::deploy {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::RecordedRequest;

// Drives whole uploads through the fixture's Upload() and compares the returned URL or error text,
// and the requests that reached the fake server, with what is expected. The fixture writes a small
// site and registers routes for a run that succeeds; a test then registers another answer for the
// step it is about and leaves the rest alone. Routes and recorded requests last for the whole
// test, so a second Upload() meets the routes set before it and its requests add to the earlier
// ones. Link header parsing is tested by itself, without the server.
FakeResponse Json(const nlohmann::json& body, int status = 200,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  return FakeResponse{status, body.dump(), "application/json", std::move(headers)};
}

// The range is half open: Sites(100, 200) gives id-100 to id-199, so consecutive pages neither
// overlap nor leave a gap. No generated name equals "shop".
nlohmann::json Sites(int from, int to) {
  nlohmann::json out = nlohmann::json::array();
  for (int i = from; i < to; ++i) {
    out.push_back({{"id", "id-" + std::to_string(i)}, {"name", "site-" + std::to_string(i)}});
  }
  return out;
}

// Runs a shell command and returns its standard output.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
    out.append(buf, n);
  }
  // The exit status is dropped, so callers judge a command by its text; a command that could not
  // be started yields "" and fails their comparison.
  pclose(pipe);
  return out;
}

// The site has a top-level page, a file in a subdirectory that compresses well, and a dot file, so
// the archive checks cover nesting, compression and hidden names at once.
class NetlifyTest : public testing::PartnerUploadTest {
 protected:
  NetlifyTest() : PartnerUploadTest("Shop", "netlify", "nf-tok") {
    Write("index.html", "<h1>shop</h1>");
    Write("js/app.js", std::string(5000, 'a'));
    Write(".hidden", "h");
    DefaultRoutes();
  }
  // No site named shop yet; creation works; the deploy is ready at first look.
  void DefaultRoutes() {
    api_.Route("GET", "/api/v1/sites", Json({{{"id", "other"}, {"name", "not-shop"}}}));
    api_.Route("POST", "/api/v1/sites",
               Json({{"id", "s-1"}, {"name", "shop"}, {"url", "http://shop.netlify.app"}}));
    api_.Route("POST", "/api/v1/sites/s-1/deploys", Json({{"id", "d-1"}, {"state", "uploaded"}}));
    api_.Route("GET", "/api/v1/deploys/d-1",
               Json({{"state", "ready"},
                     {"site_id", "s-1"},
                     {"deploy_ssl_url", "https://d-1--shop.netlify.app"}}));
    // This https address, the plain one and the deploy's own address all differ, so the returned
    // URL tells which answer it was taken from.
    api_.Route("GET", "/api/v1/sites/s-1",
               Json({{"url", "http://shop.netlify.app"}, {"ssl_url", "https://shop.netlify.app"}}));
  }
  // Runs the complete upload with the fake server's address as the API origin. It can be called
  // several times in one test.
  Expected<std::string> Upload() { return netlifyUploadAt(tc_.ctx(), creds_, web_, api_.url()); }
};

TEST_F(NetlifyTest, CreatesTheSiteSendsTheZipAndWaitsUntilReady) {
  int polls = 0;
  api_.Route("GET", "/api/v1/deploys/d-1", [&](const RecordedRequest&) {
    // The counter goes up before the comparison: look 1 says "uploading", look 2 "processing", and
    // look 3 is the first to say "ready".
    return ++polls < 3 ? Json({{"state", polls == 1 ? "uploading" : "processing"}})
                       : Json({{"state", "ready"}, {"site_id", "s-1"}});
  });
  auto url = Upload();
  ASSERT_TRUE(url.has_value()) << url.error().what();
  EXPECT_EQ(*url, "https://shop.netlify.app");
  // The whole sequence is compared, so an extra, missing or reordered request fails. The three
  // looks at d-1 are the two unfinished states and the ready one.
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"GET /api/v1/sites?per_page=100", "POST /api/v1/sites",
                                      "POST /api/v1/sites/s-1/deploys", "GET /api/v1/deploys/d-1",
                                      "GET /api/v1/deploys/d-1", "GET /api/v1/deploys/d-1",
                                      "GET /api/v1/sites/s-1"}));
  for (const auto& r : api_.requests()) {
    EXPECT_EQ(r.Header("authorization"), "Bearer nf-tok");
  }
  const auto reqs = api_.requests();
  // Compared as text, so an additional field in the creation request would fail here too.
  EXPECT_EQ(reqs[1].body, R"({"name":"shop"})");
  EXPECT_EQ(reqs[1].Header("content-type"), "application/json");

  // The archive: a valid zip of exactly the files of web/, deflated, no directories.
  const auto& deploy = reqs[2];
  EXPECT_EQ(deploy.Header("content-type"), "application/zip");
  EXPECT_EQ(deploy.Header("content-length"), std::to_string(deploy.body.size()));
  const fs::path zip = dir_.path() / "site.zip";
  std::ofstream(zip, std::ios::binary) << deploy.body;
  const std::string test = Shell("unzip -t '" + zip.string() + "' 2>&1");
  EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;
  // Sorted because the order of entries in the archive does not matter. A directory entry would
  // show up as an extra line "js/".
  const std::string listing = Shell("unzip -Z1 '" + zip.string() + "' | sort");
  EXPECT_EQ(listing, ".hidden\nindex.html\njs/app.js\n");
  const std::string verbose = Shell("unzip -Zv '" + zip.string() + "' js/app.js");
  EXPECT_NE(verbose.find("deflated"), std::string::npos) << verbose;
  const fs::path out = dir_.path() / "unpacked";
  Shell("unzip -q '" + zip.string() + "' -d '" + out.string() + "'");
  // Unpacking proves that the paths and the compressed data survive: js/app.js must come back with
  // the 5000 bytes the fixture wrote.
  EXPECT_EQ(Shell("cd '" + out.string() + "' && find . -type f | sort && cat js/app.js | wc -c"),
            "./.hidden\n./index.html\n./js/app.js\n5000\n");
  EXPECT_EQ(Shell("cat '" + (out / "index.html").string() + "'"), "<h1>shop</h1>");
}

TEST_F(NetlifyTest, FindsTheSiteOnALaterPageByTheLinkHeader) {
  const std::string base = api_.url() + "/api/v1/sites";
  api_.Route("GET", "/api/v1/sites", [&](const RecordedRequest& r) {
    // The queries are matched exactly, so the second and third requests must repeat the query
    // string of the Link header unchanged. Whatever matches neither branch gets the last page.
    if (r.query == "per_page=100") {
      return Json(Sites(0, 100), 200,
                  {{"Link", "<" + base + "?page=2&per_page=100>; rel=\"next\", <" + base +
                                "?page=3&per_page=100>; rel=\"last\""}});
    }
    if (r.query == "page=2&per_page=100") {
      // Here "prev" stands before "next", while page 1 has "next" first: taking simply the first
      // link would go back to page 1.
      return Json(Sites(100, 200), 200,
                  {{"Link", "<" + base + "?page=1>; rel=\"prev\", <" + base +
                                "?page=3&per_page=100>; rel=\"next\""}});
    }
    auto last = Sites(200, 250);
    // Entry 20 of this page would be site-220. It is replaced by the wanted site, which therefore
    // appears on the third page only.
    last[20] = {{"id", "s-1"}, {"name", "shop"}, {"ssl_url", "https://shop.netlify.app"}};
    return Json(last);
  });
  auto url = Upload();
  ASSERT_TRUE(url.has_value()) << url.error().what();
  EXPECT_EQ(api_.requests("/api/v1/sites").size(), 3u);
  EXPECT_EQ(api_.requests("/api/v1/sites")[2].query, "page=3&per_page=100");
  for (const auto& r : api_.requests()) {
    // Creating a site although one named shop exists on a later page is the mistake that paging
    // has to prevent.
    EXPECT_FALSE(r.method == "POST" && r.path == "/api/v1/sites") << "no creation";
  }
  EXPECT_EQ(api_.requests("/api/v1/sites/s-1/deploys").size(), 1u);

  // A next page on another host would carry the token away: refused.
  api_.Route("GET", "/api/v1/sites",
             Json(Sites(0, 1), 200, {{"Link", "<https://evil.test/sites?page=2>; rel=\"next\""}}));
  EXPECT_EQ(Upload().error().what(),
            "netlify: ensure site: sites list: next page \"https://evil.test/sites?page=2\" is "
            "not on the Netlify API origin");

  // A list whose next page is one already read would never end.
  api_.Route("GET", "/api/v1/sites",
             Json(Sites(0, 1), 200, {{"Link", "<" + base + "?per_page=100>; rel=\"next\""}}));
  // The link equals the address of the very first request, so the check must remember that one as
  // well as the pages reached through links.
  EXPECT_EQ(Upload().error().what(), "netlify: ensure site: sites list: next page \"" + base +
                                         "?per_page=100\" was already read");
}

TEST(NetlifyNextLink, Parsing) {
  struct Case {
    const char* header;
    const char* want;
  };
  // Besides the usual forms, the table fixes that rel may stand before the address within an
  // entry, and that brackets in the wrong order give "" like a missing link.
  const Case cases[] = {
      {"<https://a/x?page=2>; rel=\"next\"", "https://a/x?page=2"},
      {"<https://a/1>; rel=\"prev\", <https://a/3>; rel=\"next\"", "https://a/3"},
      {"<https://a/9>; rel=\"last\"", ""},
      {"", ""},
      {"rel=\"next\"; <x>", "x"},
      {">x<; rel=\"next\"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(netlifyNextLink(c.header), c.want) << c.header;
  }
}

TEST_F(NetlifyTest, SiteNameRetries) {
  std::vector<std::string> tried;
  // Number of creation requests to turn down before one is accepted. The route reads it by
  // reference, so changing it later needs no new route.
  int refusals = 1;
  api_.Route("POST", "/api/v1/sites", [&](const RecordedRequest& r) {
    tried.push_back(nlohmann::json::parse(r.body).at("name"));
    // The name is recorded before this test, hence <=: with one refusal "shop" (1 <= 1) gets the
    // 422 and "shop-1" (2 > 1) is accepted.
    if (static_cast<int>(tried.size()) <= refusals) {
      return Json({{"errors", {{"subdomain", {"must be unique"}}}}}, 422);
    }
    return Json({{"id", "s-1"}, {"name", tried.back()}});
  });
  ASSERT_TRUE(Upload().has_value());
  EXPECT_EQ(tried, (std::vector<std::string>{"shop", "shop-1"}));

  tried.clear();
  // Five refusals use up all five attempts, the plain name and the suffixes 1 to 4, so the upload
  // ends with an error instead of a sixth name.
  refusals = 5;
  EXPECT_EQ(Upload().error().what(),
            "netlify: ensure site: netlify: could not find an available site name after 5 "
            "attempts (base \"shop\" is taken)");
  EXPECT_EQ(tried, (std::vector<std::string>{"shop", "shop-1", "shop-2", "shop-3", "shop-4"}));

  // A server error is not a taken name: it must end the upload with the status and body in the
  // message, not lead to another suffix.
  api_.Route("POST", "/api/v1/sites", FakeResponse{500, "server down"});
  EXPECT_EQ(Upload().error().what(),
            "netlify: ensure site: create site returned HTTP 500: server down");
  EXPECT_EQ(api_.requests("/api/v1/sites/s-1/deploys").size(), 1u);  // only the first upload
}

TEST_F(NetlifyTest, Failures) {
  struct Case {
    std::string method, path;
    FakeResponse response;
    std::string error;
  };
  // Each row replaces one answer of the successful run. The expected text also fixes the prefix
  // that names the step which failed.
  const Case cases[] = {
      {"GET", "/api/v1/sites", FakeResponse{401, "{}"},
       "netlify: ensure site: authentication denied (HTTP 401) — check your Netlify token"},
      {"GET", "/api/v1/sites", FakeResponse{200, "{\"not\":\"a list\"}"},
       "netlify: ensure site: parse sites list: not a list of sites"},
      {"POST", "/api/v1/sites/s-1/deploys", FakeResponse{403, "{}"},
       "netlify: create deploy: authentication denied (HTTP 403)"},
      {"POST", "/api/v1/sites/s-1/deploys", FakeResponse{413, "too large"},
       "netlify: create deploy: deploy returned HTTP 413: too large"},
      {"GET", "/api/v1/deploys/d-1", Json({{"state", "error"}}), "netlify: deployment d-1 failed"},
      {"GET", "/api/v1/deploys/d-1", Json({{"state", "building"}}),
       "netlify: deploy timed out after 2m0s — check the Netlify dashboard for status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Restores the good answers first; otherwise the 401 of the first row would still be there and
    // stop the later rows at the sites list.
    DefaultRoutes();
    api_.Route(c.method, c.path, c.response);
    auto r = Upload();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what(), c.error);
  }
  // The "building" row looks every 5 s up to and including 120 s, which makes 24 looks; the
  // "error" row ends at its first. The other rows fail before there is a deploy to look at.
  EXPECT_EQ(api_.requests("/api/v1/deploys/d-1").size(), 24u + 1u);  // time-out + error case
}

TEST_F(NetlifyTest, ReadyDeployUrlFallbacks) {
  // The site lookup fails: the deploy's own https URL, else its plain one.
  api_.Route("GET", "/api/v1/sites/s-1", FakeResponse{500, ""});
  // value_or("?") turns a failed upload into a readable mismatch. The failing site lookup stays in
  // place for the two uploads below as well.
  EXPECT_EQ(Upload().value_or("?"), "https://d-1--shop.netlify.app");
  api_.Route("GET", "/api/v1/deploys/d-1",
             Json({{"state", "ready"}, {"site_id", "s-1"}, {"deploy_url", "http://d-1.netlify"}}));
  EXPECT_EQ(Upload().value_or("?"), "http://d-1.netlify");
  // Nothing at all from the poll: the site's own URL from the creation.
  api_.Route("GET", "/api/v1/deploys/d-1", Json({{"state", "ready"}, {"site_id", "s-1"}}));
  EXPECT_EQ(Upload().value_or("?"), "http://shop.netlify.app");
}

TEST_F(NetlifyTest, LinkOutOfTheSiteFailsTheZip) {
  std::ofstream(dir_.path() / "outside.txt") << "x";
  // The target lies beside the site's files, not under web_, so following the link would publish a
  // file the site does not contain.
  fs::create_symlink(dir_.path() / "outside.txt", web_ / "out.txt");
  auto r = Upload();
  ASSERT_FALSE(r.has_value());
  // The link is named as found in web_, but its target in canonical form, which matters where the
  // temporary directory is itself reached through a link.
  EXPECT_EQ(r.error().what(), "netlify: zip assets: refusing to upload symlink \"" +
                                  (web_ / "out.txt").string() + "\": target \"" +
                                  fs::canonical(dir_.path() / "outside.txt").string() +
                                  "\" escapes the deploy directory");
  // The archive is built before the deploy is requested, so a rejected file leaves no deploy
  // behind.
  EXPECT_TRUE(api_.requests("/api/v1/sites/s-1/deploys").empty());
}

}  // namespace
}  // namespace kestal::deploy
