// Netlify through its public REST API (zip deploy).
#include "deploy/netlify.h"

#include <set>

#include "deploy/files.h"
#include "support/archive.h"
#include "support/escape.h"
#include "support/http.h"
#include "support/json.h"
#include "support/strings.h"

namespace kestal::deploy {
namespace {

// Publishes a directory to Netlify in four steps, run in order by netlifyUploadAt: find or create
// the site, zip the files, post the zip as a deploy, then poll until the deploy is ready. The
// site's id feeds the post, and the deploy's id feeds the polling. Requests go through
// sendPartnerRequest with the same token and an origin passed in as a parameter, so the whole
// sequence can run against another server. The result is the URL to show, with the https form
// preferred.
constexpr int kSiteNameAttempts = 5;
// Pages of 100 sites: far more than any account holds, and an end to a list that never ends.
constexpr size_t kMaxSitePages = 1000;

std::string Status(int status) { return std::to_string(status); }

NetlifySite siteFrom(const nlohmann::json& doc) {
  return NetlifySite{jsonString(doc, "/id"), jsonString(doc, "/name"), jsonString(doc, "/url"),
                     jsonString(doc, "/ssl_url")};
}

// Carries an HTTP refusal as a value and not as an error, so that netlifyEnsureSiteAt can tell a
// 422 from other statuses. Transport and parse failures still travel as errors.
struct CreateOutcome {
  std::optional<NetlifySite> site;  // set on 2xx
  int status = 0;
  std::string body;
};

Expected<CreateOutcome> netlifyCreateSiteAt(Context& ctx, const std::string& token,
                                            const std::string& name, const std::string& origin) {
  nlohmann::ordered_json body;
  body["name"] = name;
  KESTAL_TRY_ASSIGN(auto res,
                    sendPartnerRequest(ctx, "POST", origin + "/api/v1/sites", token,
                                       support::WriteJson(body, support::JsonIndent::kCompact),
                                       "application/json"),
                    "");
  if (!isSuccess(res.status)) {
    return CreateOutcome{std::nullopt, res.status, std::move(res.body)};
  }
  KESTAL_TRY_ASSIGN(const auto doc, decodeJson(res.body), "parse create-site response");
  return CreateOutcome{siteFrom(doc), res.status, ""};
}

// Looks the name up, one page of sites after another.
Expected<std::optional<NetlifySite>> findSite(Context& ctx, const std::string& token,
                                              const std::string& name, const std::string& origin) {
  std::string url = origin + "/api/v1/sites?per_page=100";
  // URLs already requested. It detects a repeated page and, by its size, counts the pages.
  std::set<std::string> read;
  while (!url.empty()) {
    // A list that links back to a page already read, or never stops, would loop forever.
    if (!read.insert(url).second) {
      return Fail("sites list: next page " + support::Quote(url) + " was already read");
    }
    // The current URL is already counted, so page 1000 is still fetched and page 1001 fails before
    // its request.
    if (read.size() > kMaxSitePages) {
      return Fail("sites list: more than " + std::to_string(kMaxSitePages) + " pages");
    }
    KESTAL_TRY_ASSIGN(const auto res, sendPartnerRequest(ctx, "GET", url, token), "");
    // Checked ahead of parsing, so a bad token gives this advice and not a complaint about the
    // body's format.
    if (res.status == 401 || res.status == 403) {
      return Fail("authentication denied (HTTP " + Status(res.status) +
                  ") — check your Netlify token");
    }
    KESTAL_TRY_ASSIGN(const auto doc, decodeJson(res.body), "parse sites list");
    if (!doc.is_array()) {
      return Fail("parse sites list: not a list of sites");
    }
    for (const auto& site : doc) {
      // The match is exact and case-sensitive, and the first hit ends the paging.
      if (site.is_object() && jsonString(site, "/name") == name) {
        return std::optional<NetlifySite>(siteFrom(site));
      }
    }
    // Without a next link url becomes empty, which ends the loop.
    url = netlifyNextLink(res.Header("Link").value_or(""));
    if (url.starts_with("/")) {
      // A link given as a path belongs to the API's own origin, and the request needs a full URL.
      url = origin + url;
    } else if (!url.empty() && !url.starts_with(origin + "/")) {
      // The token goes with every page: never to another host than the API's.
      return Fail("sites list: next page " + support::Quote(url) +
                  " is not on the Netlify API origin");
    }
  }
  // A successful result holding no site: the name was not found, which is different from a failed
  // lookup and lets the caller create it.
  return std::optional<NetlifySite>();
}

}  // namespace

// Splits the header at commas and takes the text between the angle brackets of the first part
// marked rel="next". With a "next" part followed by a "last" part, the first one's URL is
// returned. A marked part without a proper bracket pair gives "", which findSite treats as the
// last page.
std::string netlifyNextLink(std::string_view header) {
  for (const std::string& raw : support::Split(header, ",")) {
    const std::string_view part = support::TrimSpace(raw);
    if (part.find("rel=\"next\"") == std::string_view::npos) {
      continue;
    }
    const size_t open = part.find('<');
    const size_t close = part.find('>');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
      return "";
    }
    return std::string(part.substr(open + 1, close - open - 1));
  }
  return "";
}

// Reuses a site of that name if the token's list has one, so repeated deploys go to the same site;
// creation is tried only after the full list has been read.
Expected<NetlifySite> netlifyEnsureSiteAt(Context& ctx, const std::string& token,
                                          const std::string& name, const std::string& origin) {
  KESTAL_TRY_ASSIGN(const auto found, findSite(ctx, token, name, origin), "");
  if (found) {
    return *found;
  }
  for (int attempt = 0; attempt < kSiteNameAttempts; ++attempt) {
    // The base name goes first, then numbered ones: for "shop" the five tries are "shop",
    // "shop-1", "shop-2", "shop-3" and "shop-4".
    const std::string candidate = attempt == 0 ? name : name + "-" + std::to_string(attempt);
    KESTAL_TRY_ASSIGN(auto created, netlifyCreateSiteAt(ctx, token, candidate, origin), "");
    if (created.site) {
      return *created.site;
    }
    // 422 is taken to mean the name is unavailable and moves on to the next candidate. Another
    // refusal would not be cured by a new name, so it is reported at once.
    if (created.status != 422) {
      // The body is the server's text; escaping keeps its control characters from acting on the
      // terminal that shows the error.
      return Fail("create site returned HTTP " + Status(created.status) + ": " +
                  support::EscapeControls(created.body));
    }
  }
  return Fail("netlify: could not find an available site name after " +
              std::to_string(kSiteNameAttempts) + " attempts (base " + support::Quote(name) +
              " is taken)");
}

Expected<std::string> zipAssetsDir(const std::filesystem::path& assets_dir) {
  KESTAL_TRY_ASSIGN(const FileSet files, collectFiles(assets_dir), "");
  return support::WriteZip(files);
}

Expected<std::string> netlifyCreateDeployAt(Context& ctx, const std::string& token,
                                            const std::string& site_id, std::string archive,
                                            const std::string& origin) {
  // libcurl sets Content-Length from the body's size.
  KESTAL_TRY_ASSIGN(
      const auto res,
      sendPartnerRequest(ctx, "POST",
                         origin + "/api/v1/sites/" + support::PathEscape(site_id) + "/deploys",
                         token, std::move(archive), "application/zip"),
      "");
  // Kept apart from the general failure below, whose message includes the response body.
  if (res.status == 401 || res.status == 403) {
    return Fail("authentication denied (HTTP " + Status(res.status) + ")");
  }
  if (!isSuccess(res.status)) {
    return Fail("deploy returned HTTP " + Status(res.status) + ": " +
                support::EscapeControls(res.body));
  }
  KESTAL_TRY_ASSIGN(const auto doc, decodeJson(res.body), "parse deploy response");
  return jsonString(doc, "/id");
}

Expected<std::string> netlifyGetSiteURLAt(Context& ctx, const std::string& token,
                                          const std::string& site_id, const std::string& origin) {
  KESTAL_TRY_ASSIGN(
      const auto res,
      sendPartnerRequest(ctx, "GET", origin + "/api/v1/sites/" + support::PathEscape(site_id),
                         token),
      "");
  if (!isSuccess(res.status)) {
    return Fail("site lookup returned HTTP " + Status(res.status));
  }
  KESTAL_TRY_ASSIGN(const auto doc, decodeJson(res.body), "");
  std::string ssl = jsonString(doc, "/ssl_url");
  // May return "" when both fields are empty; netlifyUploadAt handles that case.
  return ssl.empty() ? jsonString(doc, "/url") : ssl;
}

Expected<std::string> netlifyPollDeployAt(Context& ctx, const std::string& token,
                                          const std::string& deploy_id, const std::string& origin,
                                          const PollTiming& timing) {
  const std::string url = origin + "/api/v1/deploys/" + support::PathEscape(deploy_id);
  // Returning nullopt means "ask again"; a value, be it a URL or an error, ends the polling.
  auto done = pollUntilDone(ctx, timing, [&]() -> std::optional<Expected<std::string>> {
    auto res = sendPartnerRequest(ctx, "GET", url, token);
    if (!res) {
      // Cancellation has to stop the loop. Other request errors are treated as passing trouble and
      // the next round tries again.
      if (res.error().Is(ErrorKind::kCanceled)) {
        return Expected<std::string>(Fail(res.error()));
      }
      return std::nullopt;
    }
    // An unreadable body becomes an empty object, so its state is neither "error" nor "ready" and
    // polling goes on.
    const auto doc = decodeJson(res->body).value_or(nlohmann::json::object());
    const std::string state = jsonString(doc, "/state");
    if (state == "error") {
      return Expected<std::string>(Fail("netlify: deployment " + deploy_id + " failed"));
    }
    if (state != "ready") {
      return std::nullopt;
    }
    // Prefers the site's own address. If that lookup fails, the deploy is still live, so its own
    // URL is returned and the upload does not fail.
    if (auto site_url = netlifyGetSiteURLAt(ctx, token, jsonString(doc, "/site_id"), origin)) {
      return Expected<std::string>(std::move(*site_url));
    }
    const std::string ssl = jsonString(doc, "/deploy_ssl_url");
    return Expected<std::string>(ssl.empty() ? jsonString(doc, "/deploy_url") : ssl);
  });
  // No value means the time limit ran out before the callback gave a final answer.
  if (done) {
    return std::move(*done);
  }
  return Fail("netlify: deploy timed out after " + FormatDuration(timing.limit) +
              " — check the Netlify dashboard for status");
}

Expected<std::string> netlifyUploadAt(
    Context& ctx, const std::optional<identity::auth::ProviderCredentials>& credentials,
    const std::filesystem::path& assets_dir, const std::string& origin, const PollTiming& timing) {
  const std::string token = accessToken(credentials);
  // The name comes from the project directory, the parent of assets_dir: for "/tmp/Shop/web" the
  // site is "shop".
  KESTAL_TRY_ASSIGN(const NetlifySite site,
                    netlifyEnsureSiteAt(ctx, token, projectNameFor(assets_dir), origin),
                    "netlify: ensure site");
  KESTAL_TRY_ASSIGN(std::string archive, zipAssetsDir(assets_dir), "netlify: zip assets");
  // The archive is moved, as it holds the whole directory in memory and is not needed afterwards.
  KESTAL_TRY_ASSIGN(const std::string deploy_id,
                    netlifyCreateDeployAt(ctx, token, site.id, std::move(archive), origin),
                    "netlify: create deploy");
  KESTAL_TRY_ASSIGN(std::string url, netlifyPollDeployAt(ctx, token, deploy_id, origin, timing),
                    "");
  // Polling can succeed without a URL; the addresses read when the site was found or created then
  // stand in.
  if (url.empty()) {
    url = site.ssl_url.empty() ? site.url : site.ssl_url;
  }
  return url;
}

Expected<std::string> NetlifyUpload(
    Context& ctx, const std::optional<identity::auth::ProviderCredentials>& credentials,
    const std::filesystem::path& assets_dir) {
  // Takes the origin from the context and leaves the poll timing at its defaults.
  return netlifyUploadAt(ctx, credentials, assets_dir, ctx.origins.netlify_api);
}

}  // namespace kestal::deploy
