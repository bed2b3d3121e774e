// Vercel through its public REST API (file upload + deployment).
#include "deploy/vercel.h"

#include "deploy/files.h"
#include "support/escape.h"
#include "support/hash.h"
#include "support/http.h"
#include "support/json.h"
#include "support/strings.h"

namespace kestal::deploy {
namespace {

// Turns a directory of files into a production deployment over HTTP and returns its public URL.
// VercelUpload forwards to vercelUploadAt, which settles the token and the scope first, because
// the later requests depend on both. The project is then ensured and the files are sent under
// their SHA-1. The deployment request names them by path, digest and size, so the uploads have to
// come before it. The id in its answer drives the polling, which ends in a URL or an error. A
// failing step ends the run, and what was uploaded by then stays.
constexpr std::string_view kTokensPage = "https://vercel.com/account/tokens";

std::string Status(int status) { return std::to_string(status); }

// Shared by the 401 and 403 branches of the project, upload and deployment steps, so a refusal
// names the same two remedies in each.
std::string teamScopeMessage(int status) {
  return "authentication denied (HTTP " + Status(status) +
         ") — the API token is likely scoped to a team. Set VERCEL_TEAM_ID to that team's id, "
         "or create a token scoped to the account that owns the project at " +
         std::string(kTokensPage);
}

// Tries the token in one scope by asking for a single project. Only the status counts, the body is
// not read. An empty scope tries the personal account.
bool probe(Context& ctx, const std::string& token, const std::string& origin,
           const std::string& scope) {
  auto res =
      sendPartnerRequest(ctx, "GET", vercelWithTeam(origin + "/v9/projects?limit=1", scope), token);
  return res && isSuccess(res->status);  // one that cannot be sent counts as a refusal
}

// Changes a to z only, so the result does not depend on the locale.
std::string upperASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return s;
}

// "https://" in front unless it is there already; an empty value stays empty.
std::string withHTTPS(const std::string& host) {
  if (host.empty() || host.starts_with("https://")) {
    return host;
  }
  return "https://" + host;
}

}  // namespace

// The separator depends on the URL: with scope "t 1", "/v9/projects?limit=1" gets "&teamId=t+1"
// and "/v2/files" gets "?teamId=t+1". The scope is escaped here, so callers must pass it raw.
std::string vercelWithTeam(const std::string& url, const std::string& scope) {
  if (scope.empty()) {
    return url;
  }
  return url + (url.find('?') == std::string::npos ? "?" : "&") +
         "teamId=" + support::QueryEscape(scope);
}

// Best effort: a failed request, a refusal, a body that is not JSON and one without a "teams"
// array each give an empty list, which leaves vercelScope with no team to try.
std::vector<std::string> vercelListTeamIDs(Context& ctx, const std::string& token,
                                           const std::string& origin) {
  std::vector<std::string> ids;
  auto res = sendPartnerRequest(ctx, "GET", origin + "/v2/teams?limit=20", token);
  if (!res || !isSuccess(res->status)) {
    return ids;
  }
  auto doc = decodeJson(res->body);
  if (!doc || !doc->contains("teams") || !(*doc)["teams"].is_array()) {
    return ids;
  }
  for (const auto& team : (*doc)["teams"]) {
    // An empty id must not get into the list: vercelScope would probe it as the personal account a
    // second time.
    if (std::string id = team.is_object() ? jsonString(team, "/id") : ""; !id.empty()) {
      ids.push_back(std::move(id));
    }
  }
  return ids;
}

// The order is VERCEL_TEAM_ID, the personal account, then the first listed team that accepts the
// token. The variable is taken without a probe, so a wrong id first shows at the project lookup. A
// value of blanks alone counts as unset.
std::string vercelScope(Context& ctx, const std::string& token, const std::string& origin) {
  if (std::string team(support::TrimSpace(ctx.env.Get("VERCEL_TEAM_ID"))); !team.empty()) {
    return team;
  }
  if (probe(ctx, token, origin, "")) {
    return "";
  }
  for (const auto& team : vercelListTeamIDs(ctx, token, origin)) {
    if (probe(ctx, token, origin, team)) {
      return team;
    }
  }
  return "";  // the next requests report the refusal
}

// Looks the project up and creates it only on a 404. Another unexpected status, such as 500, ends
// with an error, because it does not tell whether the project exists.
Expected<void> vercelEnsureProjectAt(Context& ctx, const std::string& token,
                                     const std::string& scope, const std::string& name,
                                     const std::string& origin) {
  KESTAL_TRY_ASSIGN(
      const auto found,
      sendPartnerRequest(
          ctx, "GET", vercelWithTeam(origin + "/v9/projects/" + support::PathEscape(name), scope),
          token),
      "");
  if (isSuccess(found.status)) {
    return {};
  }
  if (found.status == 401 || found.status == 403) {
    return Fail(teamScopeMessage(found.status));
  }
  if (found.status != 404) {
    return Fail("vercel: project lookup returned HTTP " + Status(found.status));
  }
  nlohmann::ordered_json body;
  body["name"] = name;
  KESTAL_TRY_ASSIGN(
      const auto created,
      sendPartnerRequest(ctx, "POST", vercelWithTeam(origin + "/v10/projects", scope), token,
                         support::WriteJson(body, support::JsonIndent::kCompact),
                         "application/json"),
      "");
  // A 409 conflict is accepted as the project being there already, for instance when another run
  // created it after the lookup.
  if (isSuccess(created.status) || created.status == 409) {
    return {};
  }
  if (created.status == 401 || created.status == 403) {
    return Fail(teamScopeMessage(created.status));
  }
  return Fail("vercel: create project returned HTTP " + Status(created.status) + ": " +
              created.body);
}

// The digest must be the hex SHA-1 of the content, since the deployment request refers to the file
// by it. The request is marked repeatable: the same bytes under the same digest name the same file
// however often they are sent.
Expected<void> vercelUploadFileAt(Context& ctx, const std::string& token, const std::string& scope,
                                  const std::string& digest, const std::string& content,
                                  const std::string& origin) {
  // libcurl sets Content-Length from the body's size.
  KESTAL_TRY_ASSIGN(
      const auto res,
      sendPartnerRequest(ctx, PartnerRequest{.method = "POST",
                                             .url = vercelWithTeam(origin + "/v2/files", scope),
                                             .token = token,
                                             .body = content,
                                             .content_type = "application/octet-stream",
                                             .extra_headers = {{"x-vercel-digest", digest}},
                                             .repeatable = true}),
      "");
  // A 202, for example, would be reported as a failure here.
  if (res.status == 200 || res.status == 204) {
    return {};
  }
  if (res.status == 401 || res.status == 403) {
    return Fail(teamScopeMessage(res.status));
  }
  return Fail("file upload returned HTTP " + Status(res.status) + ": " +
              support::EscapeControls(res.body));
}

Expected<std::string> vercelPollDeploymentAt(Context& ctx, const std::string& token,
                                             const std::string& scope, const std::string& id,
                                             const std::string& origin, const PollTiming& timing) {
  const std::string url =
      vercelWithTeam(origin + "/v13/deployments/" + support::PathEscape(id), scope);
  // The callback has three outcomes: nullopt asks for another poll, a held URL ends with success
  // and a held error ends with failure. If pollUntilDone itself comes back empty, the time limit
  // ran out.
  auto done = pollUntilDone(ctx, timing, [&]() -> std::optional<Expected<std::string>> {
    auto res = sendPartnerRequest(ctx, "GET", url, token);
    if (!res) {
      // Only a cancellation ends the polling here. Other send failures count as "not ready yet",
      // since one lost poll says nothing about the deployment.
      if (res.error().Is(ErrorKind::kCanceled)) {
        return Expected<std::string>(Fail(res.error()));
      }
      return std::nullopt;
    }
    // A body that is not JSON becomes an empty object. Its state is then empty, which leads to
    // another poll.
    const auto doc = decodeJson(res->body).value_or(nlohmann::json::object());
    const std::string state = jsonString(doc, "/readyState");
    // States are compared in upper case but reported as received: "canceled" matches CANCELED and
    // is still quoted in lower case.
    const std::string upper = upperASCII(state);
    if (upper == "ERROR" || upper == "CANCELED") {
      return Expected<std::string>(
          Fail("vercel: deployment " + id + " reached terminal state " + support::Quote(state)));
    }
    if (upper != "READY") {
      return std::nullopt;
    }
    // The first alias wins over the deployment's own URL. With neither present the result is an
    // empty string, and still a success.
    const std::string alias = jsonString(doc, "/alias/0");
    return Expected<std::string>(withHTTPS(alias.empty() ? jsonString(doc, "/url") : alias));
  });
  if (done) {
    return std::move(*done);
  }
  return Fail("vercel: deploy timed out after " + FormatDuration(timing.limit) +
              " — check the Vercel dashboard for status");
}

Expected<std::string> vercelUploadAt(
    Context& ctx, const std::optional<identity::auth::ProviderCredentials>& credentials,
    const std::filesystem::path& assets_dir, const std::string& origin, const PollTiming& timing) {
  const std::string token = accessToken(credentials);
  const std::string name = projectNameFor(assets_dir);
  const std::string scope = vercelScope(ctx, token, origin);
  KESTAL_TRY(vercelEnsureProjectAt(ctx, token, scope, name, origin), "vercel: ensure project");
  KESTAL_TRY_ASSIGN(const FileSet files, collectFiles(assets_dir), "vercel: collect files");

  nlohmann::ordered_json refs = nlohmann::ordered_json::array();
  for (const auto& [path, content] : files) {
    // One digest serves both the upload header and the "sha" below. If they differed, the
    // deployment would refer to content that was not uploaded under that name.
    const std::string digest = support::HexEncode(support::Sha1(content));
    KESTAL_TRY(vercelUploadFileAt(ctx, token, scope, digest, content, origin),
               "vercel: upload file " + path);
    nlohmann::ordered_json ref;
    ref["file"] = path;
    ref["sha"] = digest;
    ref["size"] = content.size();
    refs.push_back(std::move(ref));
  }
  nlohmann::ordered_json settings;
  for (const char* key :
       {"buildCommand", "devCommand", "framework", "installCommand", "outputDirectory"}) {
    // Sent as an explicit null instead of being left out, so the request itself says that no build
    // command or framework applies to these files.
    settings[key] = nullptr;
  }
  nlohmann::ordered_json body;  // members in ascending name order
  // ordered_json writes members in the order of assignment, so moving one of these lines changes
  // the bytes sent.
  body["files"] = std::move(refs);
  body["name"] = name;
  body["projectSettings"] = std::move(settings);
  body["target"] = "production";

  auto res = sendPartnerRequest(ctx, "POST", vercelWithTeam(origin + "/v13/deployments", scope),
                                token, support::WriteJson(body, support::JsonIndent::kCompact),
                                "application/json");
  if (!res) {
    return Fail(res.error().Wrap("vercel: deploy request"));
  }
  // Tested before the body is parsed, so that a refusal with an empty body gives the team hint and
  // not a JSON error.
  if (res->status == 401 || res->status == 403) {
    return Fail("vercel: " + teamScopeMessage(res->status));
  }
  KESTAL_TRY_ASSIGN(const auto doc, decodeJson(res->body), "vercel: parse deploy response");
  const std::string id = jsonString(doc, "/id");
  // The id decides, not the status: a 400 with a JSON error object has no id and ends here, while
  // a 502 with an HTML page already failed at the parsing above.
  if (id.empty()) {
    return Fail("vercel: deploy returned no deployment ID (HTTP " + Status(res->status) +
                "): " + res->body);
  }
  return vercelPollDeploymentAt(ctx, token, scope, id, origin, timing);
}

Expected<std::string> VercelUpload(
    Context& ctx, const std::optional<identity::auth::ProviderCredentials>& credentials,
    const std::filesystem::path& assets_dir) {
  return vercelUploadAt(ctx, credentials, assets_dir, ctx.origins.vercel_api);
}

}  // namespace kestal::deploy
