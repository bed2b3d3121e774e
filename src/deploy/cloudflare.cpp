// Cloudflare Pages through its public REST API (direct upload).
#include "deploy/cloudflare.h"

#include <algorithm>

#include "support/blake3.h"
#include "support/escape.h"
#include "support/hash.h"
#include "support/http.h"
#include "support/json.h"
#include "support/mime.h"
#include "support/multipart.h"
#include "support/strings.h"

namespace kestal::deploy {
namespace {

// Publishes a directory of static files to Cloudflare Pages and returns the site's URL.
// cloudflareUploadAt runs the steps in order: find the account, find or create the project, hash
// the files, upload the contents the service lacks, register the hashes, create a deployment from
// the path-to-hash manifest, and poll until it is live or has failed. Two tokens are in play: the
// API token for account, project and deployment calls, and a short-lived upload token for the
// asset calls. The asset calls share one CfUploadToken, so a renewal made in one of them serves
// the later ones.
constexpr std::string_view kPagesSuffix = ".pages.dev";
constexpr std::string_view kDashboard = "https://dash.cloudflare.com/";
// The largest number of assets in one upload request; 450 missing assets go out as 200, 200 and
// 50.
constexpr size_t kUploadBatch = 200;

std::string Status(int status) { return std::to_string(status); }

std::string authDenied(int status) {
  return "authentication denied (HTTP " + Status(status) + ") — check your API token scopes";
}

std::string accountHint() {
  return "(find it at " + std::string(kDashboard) + " or via `wrangler whoami`)";
}

// The extension of the last path element without its dot; "" when it has none.
std::string_view extensionOf(std::string_view path) {
  // The directory part is cut off first so that a dot in it is not taken for an extension:
  // "v1.2/readme" gives "", "js/app.min.js" gives "js". A name that ends in a dot gives "" too.
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot + 1);
}

// base is joined as it stands, so it must not end in a slash.
std::string projectsURL(const std::string& base, const std::string& account) {
  return base + "/accounts/" + support::PathEscape(account) + "/pages/projects";
}

std::string projectURL(const std::string& base, const std::string& account,
                       const std::string& project) {
  return projectsURL(base, account) + "/" + support::PathEscape(project);
}

// Check-missing and upsert-hashes take the same body. An empty list is sent as {"hashes":[]}.
std::string hashesBody(const std::vector<std::string>& hashes) {
  nlohmann::ordered_json body;
  body["hashes"] = hashes;
  return support::WriteJson(body, support::JsonIndent::kCompact);
}

// The upload items of one batch, written directly: hashes, Base64 and the table's content
// types need no escaping, and a copy of every asset as a JSON value would double memory.
Expected<std::string> uploadBatchBody(const CfAssets& assets,
                                      const std::vector<std::string>& hashes) {
  // This is an estimate for reserve: two brackets, then 128 bytes an item beside its hash and
  // Base64 text. The fixed text and comma take 66 of these, which leaves 62 for the content type.
  // A longer type costs a reallocation, nothing more.
  size_t size = 2;
  for (const auto& hash : hashes) {
    auto it = assets.content.find(hash);
    if (it == assets.content.end()) {
      // The hashes come from the service's answer, so one may be unknown here. Finding that out in
      // this first loop is what lets the second one use at() without a check.
      return Fail("missing hash " + hash + " not in local file set");
    }
    size += support::Base64Length(it->second.size()) + hash.size() + 128;
  }
  std::string body;
  body.reserve(size);
  body += '[';
  for (const auto& hash : hashes) {
    const std::string_view content = assets.content.at(hash);
    auto type_it = assets.content_type.find(hash);
    const std::string type = type_it == assets.content_type.end() || type_it->second.empty()
                                 ? "application/octet-stream"
                                 : type_it->second;
    // The opening bracket is one byte, so anything longer means an item has already been written.
    if (body.size() > 1) {
      body += ',';
    }
    body += "{\"key\":\"" + hash + "\",\"value\":\"";
    const size_t at = body.size();
    // The body grows first and the text is then encoded in place, with no temporary string. data()
    // has to be read after the resize, which may move the buffer, so the position is kept as an
    // offset.
    body.resize(at + support::Base64Length(content.size()));
    support::Base64EncodeInto(content, body.data() + at);
    // The type is written as a JSON value, which also supplies its quotes.
    body += "\",\"base64\":true,\"metadata\":{\"contentType\":" +
            support::WriteJson(nlohmann::json(type), support::JsonIndent::kCompact) + "}}";
  }
  body += ']';
  return body;
}

}  // namespace

// The key of an asset is BLAKE3 over the Base64 text of the content followed by the extension, cut
// to 16 bytes and written as 32 hex digits. Equal files named a.js and b.js share a key, while the
// same bytes as a.txt get another.
std::string cfAssetHash(std::string_view path, std::string_view content) {
  // Base64 in slices straight into the hasher: the encoded text is never held whole.
  constexpr size_t kSlice = 3 * 16 * 1024;
  support::Blake3 hasher;
  // A slice is 49152 bytes and encodes to 65536 characters. Its length must stay a multiple of
  // three: Base64 turns three bytes into four characters, so padding then appears only after the
  // last slice and the joined text equals that of the whole content.
  std::string buf(support::Base64Length(kSlice), '\0');
  for (size_t at = 0; at < content.size(); at += kSlice) {
    const std::string_view slice = content.substr(at, kSlice);
    support::Base64EncodeInto(slice, buf.data());
    // The last slice is often shorter, so just its encoded length is hashed and not what an
    // earlier slice left in the buffer.
    hasher.Update(std::string_view(buf.data(), support::Base64Length(slice.size())));
  }
  // Empty content skips the loop, and its key depends on the extension alone.
  hasher.Update(extensionOf(path));
  return support::HexEncode(hasher.Finalize(16));
}

std::string cfContentType(std::string_view path) {
  const std::string_view ext = extensionOf(path);
  // The table is asked with the leading dot that extensionOf removes. A missing or unknown
  // extension ends in the generic binary type.
  const std::string_view type =
      ext.empty() ? std::string_view() : support::ContentTypeByExtension("." + std::string(ext));
  return type.empty() ? "application/octet-stream" : std::string(type);
}

CfAssets cfBuildAssets(const FileSet& files) {
  CfAssets assets;
  for (const auto& [path, content] : files) {
    std::string hash = cfAssetHash(path, content);
    // Manifest paths start with a slash, so "index.html" becomes "/index.html". Files with equal
    // keys still get an entry each.
    assets.manifest["/" + path] = hash;
    // emplace does nothing for a key that is already there, so hashes holds no duplicates and
    // equal files are uploaded once.
    if (assets.content.emplace(hash, content).second) {
      assets.hashes.push_back(hash);
    }
    // Writing this again for a repeated key changes nothing, because the extension is part of the
    // key and decides the type.
    assets.content_type[hash] = cfContentType(path);
  }
  return assets;
}

Expected<std::string> cfGetAccountIDAt(Context& ctx, const std::string& token,
                                       const std::string& base) {
  // A value set in the environment wins and saves the request. One made of white space counts as
  // not set.
  if (std::string id(support::TrimSpace(ctx.env.Get("CLOUDFLARE_ACCOUNT_ID"))); !id.empty()) {
    return id;
  }
  // Two results are enough to tell a single account from several.
  KESTAL_TRY_ASSIGN(const auto res,
                    sendPartnerRequest(ctx, "GET", base + "/accounts?per_page=2", token), "");
  // Tested before the body is parsed, so a refused token gives this message even when the body is
  // not JSON.
  if (res.status == 401 || res.status == 403) {
    return Fail("authentication denied (HTTP " + Status(res.status) + ")");
  }
  KESTAL_TRY_ASSIGN(const auto doc, decodeJson(res.body),
                    "parse accounts response (HTTP " + Status(res.status) + ")");
  if (jsonFlag(doc, "/success")) {
    // The const operator[] needs the member to exist, so contains has to come first. A result that
    // is missing or not an array is treated as an empty list and ends in the message about
    // auto-discovery.
    const auto& result = doc.contains("result") && doc["result"].is_array()
                             ? doc["result"]
                             : nlohmann::json::array();
    if (result.size() == 1) {
      return jsonString(result[0], "/id");
    }
    // The choice is left to the user: picking the first account could deploy to the wrong one.
    if (result.size() > 1) {
      return Fail(
          "this token can access multiple Cloudflare accounts — set CLOUDFLARE_ACCOUNT_ID to "
          "the one to deploy to " +
          accountHint());
    }
    return Fail(
        "could not auto-discover a Cloudflare account for this token (the token may be scoped "
        "to a specific account and cannot list accounts) — set CLOUDFLARE_ACCOUNT_ID to your "
        "account ID " +
        accountHint());
  }
  const std::string first_error = jsonString(doc, "/errors/0/message");
  // The service's own message is preferred. The status and body are used when it gives no list of
  // errors.
  if (doc.contains("errors") && doc["errors"].is_array() && !doc["errors"].empty()) {
    return Fail("listing accounts failed: " + first_error);
  }
  return Fail("listing accounts failed (HTTP " + Status(res.status) +
              "): " + std::string(support::TrimSpace(res.body)));
}

Expected<std::string> cfEnsureProjectAt(Context& ctx, const std::string& token,
                                        const std::string& account, const std::string& project,
                                        const std::string& base) {
  // An answer that can't be parsed gives an empty subdomain instead of an error, and the caller
  // then builds the address from the project name.
  const auto subdomain = [](const std::string& body) {
    auto doc = decodeJson(body);
    return doc ? jsonString(*doc, "/result/subdomain") : std::string();
  };
  KESTAL_TRY_ASSIGN(const auto found,
                    sendPartnerRequest(ctx, "GET", projectURL(base, account, project), token), "");
  if (found.status == 200) {
    return subdomain(found.body);
  }
  // Only a 404 leads on to creating the project. Any other status says nothing about whether it
  // exists, so it ends the call.
  if (found.status != 404) {
    return Fail("project lookup returned HTTP " + Status(found.status));
  }
  nlohmann::ordered_json body;
  body["name"] = project;
  body["production_branch"] = "main";
  KESTAL_TRY_ASSIGN(const auto created,
                    sendPartnerRequest(ctx, "POST", projectsURL(base, account), token,
                                       support::WriteJson(body, support::JsonIndent::kCompact),
                                       "application/json"),
                    "");
  if (!isSuccess(created.status)) {
    return Fail("create project returned HTTP " + Status(created.status));
  }
  return subdomain(created.body);
}

Expected<std::string> cfGetUploadTokenAt(Context& ctx, const std::string& token,
                                         const std::string& account, const std::string& project,
                                         const std::string& base) {
  KESTAL_TRY_ASSIGN(
      const auto res,
      sendPartnerRequest(ctx, "GET", projectURL(base, account, project) + "/upload-token", token),
      "");
  if (isSuccess(res.status)) {
    KESTAL_TRY_ASSIGN(const auto doc, decodeJson(res.body), "");
    std::string jwt = jsonString(doc, "/result/jwt");
    // Stopped here, since an empty token would otherwise show up later as a refused asset request.
    if (jwt.empty()) {
      return Fail("upload-token returned an empty JWT");
    }
    return jwt;
  }
  if (res.status == 401 || res.status == 403) {
    return Fail(authDenied(res.status));
  }
  // The body is remote text, so its control characters are escaped before it goes into the
  // message.
  return Fail("upload-token returned HTTP " + Status(res.status) + ": " +
              support::EscapeControls(res.body));
}

namespace {

// A request made with the upload token: repeatable, and sent once more with a new token
// when the one it carried has expired.
Expected<support::HttpResponse> sendWithUploadToken(Context& ctx, CfUploadToken& token,
                                                    const std::string& url, std::string body) {
  for (;;) {
    // The body is passed without a move because a second round sends it again.
    KESTAL_TRY_ASSIGN(auto res,
                      sendPartnerRequest(ctx, PartnerRequest{.method = "POST",
                                                             .url = url,
                                                             .token = token.jwt,
                                                             .body = body,
                                                             .content_type = "application/json",
                                                             .repeatable = true}),
                      "");
    // A 401 leads to a new token unless there is no way to fetch one or the current one is itself
    // new and has not worked yet. So 401, renewal, 401 returns the second 401 instead of looping.
    if (res.status != 401 || !token.refetch || token.renewed_unproven) {
      // Any status but 401 proves the renewed token and clears the flag, so a later expiry can be
      // renewed again. After a 401 the flag keeps its value.
      token.renewed_unproven = token.renewed_unproven && res.status == 401;
      return res;
    }
    KESTAL_TRY_ASSIGN(token.jwt, token.refetch(), "renew upload token");
    // The flag lives in the token, not in this call, so a new token that was refused here is not
    // renewed again by the next asset request.
    token.renewed_unproven = true;
  }
}

}  // namespace

Expected<std::vector<std::string>> cfCheckMissingAt(Context& ctx, CfUploadToken& token,
                                                    const std::vector<std::string>& hashes,
                                                    const std::string& base) {
  KESTAL_TRY_ASSIGN(
      const auto res,
      sendWithUploadToken(ctx, token, base + "/pages/assets/check-missing", hashesBody(hashes)),
      "");
  if (!isSuccess(res.status)) {
    return Fail("check-missing returned HTTP " + Status(res.status) + ": " +
                support::EscapeControls(res.body));
  }
  KESTAL_TRY_ASSIGN(const auto doc, decodeJson(res.body), "");
  std::vector<std::string> missing;
  // A result that is absent or null means that nothing is missing.
  if (doc.contains("result") && !doc["result"].is_null()) {
    if (!doc["result"].is_array()) {
      return Fail("check-missing result is not a list of hashes");
    }
    for (const auto& h : doc["result"]) {
      // One entry of another type refuses the whole answer, since skipping it could leave an asset
      // out of the upload.
      if (!h.is_string()) {
        return Fail("check-missing result is not a list of hashes");
      }
      missing.push_back(h.get<std::string>());
    }
  }
  return missing;
}

Expected<void> cfUploadAssetsAt(Context& ctx, CfUploadToken& token,
                                const std::vector<std::string>& missing, const CfAssets& assets,
                                const std::string& base) {
  // An empty list sends no request. The first batch that fails ends the loop, and the batches
  // before it have already been sent.
  for (size_t start = 0; start < missing.size(); start += kUploadBatch) {
    const std::vector<std::string> batch(
        missing.begin() + static_cast<std::ptrdiff_t>(start),
        missing.begin() +
            static_cast<std::ptrdiff_t>(std::min(missing.size(), start + kUploadBatch)));
    // Built for one batch at a time, so the encoded text of the other batches is not held in
    // memory with it.
    KESTAL_TRY_ASSIGN(std::string body, uploadBatchBody(assets, batch), "");
    KESTAL_TRY_ASSIGN(
        const auto res,
        sendWithUploadToken(ctx, token, base + "/pages/assets/upload", std::move(body)), "");
    if (!isSuccess(res.status)) {
      return Fail("upload returned HTTP " + Status(res.status) + ": " +
                  support::EscapeControls(res.body));
    }
  }
  return {};
}

Expected<void> cfUpsertHashesAt(Context& ctx, CfUploadToken& token,
                                const std::vector<std::string>& hashes, const std::string& base) {
  KESTAL_TRY_ASSIGN(
      const auto res,
      sendWithUploadToken(ctx, token, base + "/pages/assets/upsert-hashes", hashesBody(hashes)),
      "");
  if (!isSuccess(res.status)) {
    return Fail("upsert-hashes returned HTTP " + Status(res.status) + ": " +
                support::EscapeControls(res.body));
  }
  return {};
}

Expected<std::vector<std::string>> cfCheckMissingAt(Context& ctx, const std::string& jwt,
                                                    const std::vector<std::string>& hashes,
                                                    const std::string& base) {
  // A token made from the bare string has no refetch, so a 401 comes back as an error at once. The
  // same holds for the two overloads below.
  CfUploadToken token{jwt};
  return cfCheckMissingAt(ctx, token, hashes, base);
}

Expected<void> cfUploadAssetsAt(Context& ctx, const std::string& jwt,
                                const std::vector<std::string>& missing, const CfAssets& assets,
                                const std::string& base) {
  CfUploadToken token{jwt};
  return cfUploadAssetsAt(ctx, token, missing, assets, base);
}

Expected<void> cfUpsertHashesAt(Context& ctx, const std::string& jwt,
                                const std::vector<std::string>& hashes, const std::string& base) {
  CfUploadToken token{jwt};
  return cfUpsertHashesAt(ctx, token, hashes, base);
}

Expected<std::string> cfCreateDeploymentAt(Context& ctx, const std::string& token,
                                           const std::string& account, const std::string& project,
                                           const std::map<std::string, std::string>& manifest,
                                           const std::string& base) {
  const nlohmann::json manifest_json(manifest);  // a map: members in ascending path order
  KESTAL_TRY_ASSIGN(auto form, support::MultipartForm::Create(), "write manifest field");
  form.AddField("manifest", support::WriteJson(manifest_json, support::JsonIndent::kCompact));
  // Read in a statement of its own: the arguments of a call are evaluated in no fixed order, so
  // form.Finish() could otherwise run first.
  const std::string content_type = form.ContentType();
  KESTAL_TRY_ASSIGN(
      const auto res,
      sendPartnerRequest(ctx, "POST", projectURL(base, account, project) + "/deployments", token,
                         form.Finish(), content_type),
      "");
  if (res.status == 401 || res.status == 403) {
    return Fail(authDenied(res.status));
  }
  KESTAL_TRY_ASSIGN(const auto doc, decodeJson(res.body), "parse deploy response");
  if (jsonFlag(doc, "/success")) {
    std::string id = jsonString(doc, "/result/id");
    // The ID becomes part of the polling URL, so a success without one can't be followed up.
    if (id.empty()) {
      return Fail("deploy succeeded but returned no deployment ID");
    }
    return id;
  }
  // As with the account list, the service's first error is preferred to the bare status and body.
  if (doc.contains("errors") && doc["errors"].is_array() && !doc["errors"].empty()) {
    return Fail("deploy failed: " + jsonString(doc, "/errors/0/message"));
  }
  return Fail("deploy failed (HTTP " + Status(res.status) +
              "): " + support::EscapeControls(res.body));
}

CfStage cfClassifyStage(std::string_view name, std::string_view status) {
  // Case is ignored for both status and name, and both spellings of "canceled" count as failed, at
  // whatever stage they appear.
  const std::string s = support::ToLower(status);
  if (s == "failed" || s == "failure" || s == "canceled" || s == "cancelled") {
    return CfStage::kFailed;
  }
  // Success ends the wait only for the last stage: "build" with "success" is still pending,
  // "deploy" with "success" is live. An unknown status is pending too, so it is polled until the
  // time limit.
  if (s == "success" && support::ToLower(name) == "deploy") {
    return CfStage::kLive;
  }
  return CfStage::kPending;
}

Expected<void> cfPollDeploymentAt(Context& ctx, const std::string& token,
                                  const std::string& account, const std::string& project,
                                  const std::string& id, const std::string& base,
                                  const PollTiming& timing) {
  const std::string url = projectURL(base, account, project) + "/deployments/" + id;
  // These three stay outside the lambda so that the timeout message can name the last stage seen.
  std::string stage_name;
  std::string stage_status;
  bool seen = false;
  // An empty optional asks for another round. A value ends the polling, with success or with the
  // error it holds.
  auto done = pollUntilDone(ctx, timing, [&]() -> std::optional<Expected<std::string>> {
    auto res = sendPartnerRequest(ctx, "GET", url, token);
    if (!res) {
      // A cancellation has to end the polling at once, unlike the other request errors.
      if (res.error().Is(ErrorKind::kCanceled)) {
        return Expected<std::string>(Fail(res.error()));
      }
      return std::nullopt;  // a transport error: ask again
    }
    auto doc = decodeJson(res->body);
    // An unreadable or unsuccessful answer, whatever its HTTP status, is treated like a transport
    // error and asked for again.
    if (!doc || !jsonFlag(*doc, "/success")) {
      return std::nullopt;
    }
    stage_name = jsonString(*doc, "/result/latest_stage/name");
    stage_status = jsonString(*doc, "/result/latest_stage/status");
    seen = true;
    switch (cfClassifyStage(stage_name, stage_status)) {
      case CfStage::kLive:
        // The string carries nothing; its presence alone reports success.
        return Expected<std::string>(std::string());
      case CfStage::kFailed:
        return Expected<std::string>(Fail("cloudflare: deployment " + id + " failed at stage " +
                                          stage_name + "/" + stage_status));
      case CfStage::kPending:
        break;
    }
    return std::nullopt;
  });
  // An empty result means that no round ended the polling, which is reported below as a timeout.
  if (done) {
    if (!*done) {
      return Fail(done->error());
    }
    return {};
  }
  const std::string limit = FormatDuration(timing.limit);
  // No answer was ever readable, so there is no stage to name.
  if (!seen) {
    return Fail("cloudflare: deploy timed out after " + limit +
                " — check the Cloudflare dashboard for status");
  }
  return Fail("cloudflare: deploy timed out after " + limit + " at stage " + stage_name + "/" +
              stage_status + " — check the Cloudflare dashboard for status");
}

Expected<std::string> cloudflareUploadAt(
    Context& ctx, const std::optional<identity::auth::ProviderCredentials>& credentials,
    const std::filesystem::path& assets_dir, const std::string& base, const PollTiming& timing) {
  const std::string token = accessToken(credentials);
  KESTAL_TRY_ASSIGN(const std::string account, cfGetAccountIDAt(ctx, token, base),
                    "cloudflare: get account ID");
  const std::string project = projectNameFor(assets_dir);
  // Has to come before the upload token and the deployment, whose URLs lie under the project.
  KESTAL_TRY_ASSIGN(const std::string subdomain,
                    cfEnsureProjectAt(ctx, token, account, project, base),
                    "cloudflare: ensure project");
  KESTAL_TRY_ASSIGN(const FileSet files, collectFiles(assets_dir), "cloudflare: collect files");
  const CfAssets assets = cfBuildAssets(files);
  // The lambda refers to local variables of this function, so the token must not outlive it. Later
  // renewals go through the same call that fetches the first token.
  CfUploadToken upload{
      .refetch = [&] { return cfGetUploadTokenAt(ctx, token, account, project, base); }};
  KESTAL_TRY_ASSIGN(upload.jwt, upload.refetch(), "cloudflare: get upload token");
  KESTAL_TRY_ASSIGN(const auto missing, cfCheckMissingAt(ctx, upload, assets.hashes, base),
                    "cloudflare: check missing");
  if (!missing.empty()) {
    KESTAL_TRY(cfUploadAssetsAt(ctx, upload, missing, assets, base), "cloudflare: upload assets");
  }
  // Sent with the full list of hashes, also when nothing had to be uploaded.
  KESTAL_TRY(cfUpsertHashesAt(ctx, upload, assets.hashes, base), "cloudflare: upsert hashes");
  KESTAL_TRY_ASSIGN(const std::string id,
                    cfCreateDeploymentAt(ctx, token, account, project, assets.manifest, base),
                    "cloudflare: create deployment");
  // The context is empty because the messages of the polling already begin with "cloudflare:".
  KESTAL_TRY(cfPollDeploymentAt(ctx, token, account, project, id, base, timing), "");
  return "https://" + (subdomain.empty() ? project + std::string(kPagesSuffix) : subdomain);
}

Expected<std::string> CloudflareUpload(
    Context& ctx, const std::optional<identity::auth::ProviderCredentials>& credentials,
    const std::filesystem::path& assets_dir) {
  return cloudflareUploadAt(ctx, credentials, assets_dir,
                            ctx.origins.cloudflare_api + "/client/v4");
}

}  // namespace kestal::deploy
