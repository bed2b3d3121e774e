// Cloudflare Pages direct upload, as the deploy adapter speaks it. State: {"token",
// "uploadJwt", "projects": [name], "assets": {hash: Base64}, "deployments": {id: {"project",
// "site"}}, "uploadedAssets": N}.
#include "sandbox/cloudflare.h"

#include "sandbox/partner_state.h"

namespace kestal::sandbox {

using nlohmann::json;

namespace {

constexpr const char* kBase = "/client/v4";
// The names in braces are the path parameters that the handlers read back with Param.
constexpr const char* kProject = "/client/v4/accounts/{account}/pages/projects/{project}";

// Errors and results share one envelope with the same four members, so a client can test "success"
// before it looks at the rest. A failure carries one error and a null result.
Response failure(int status, int code, const std::string& message) {
  return Response::Json(status,
                        json{{"success", false},
                             {"errors", json::array({{{"code", code}, {"message", message}}})},
                             {"messages", json::array()},
                             {"result", nullptr}});
}

Response success(const json& result) {
  return Response::Json(200, json{{"success", true},
                                  {"errors", json::array()},
                                  {"messages", json::array()},
                                  {"result", result}});
}

// The hashes of a {"hashes": [...]} body; nullopt when it has another shape.
std::optional<std::vector<std::string>> hashList(const Request& r) {
  const auto doc = r.Json();
  if (!doc || !doc->is_object() || !doc->contains("hashes") || !(*doc)["hashes"].is_array()) {
    return std::nullopt;
  }
  std::vector<std::string> hashes;
  for (const auto& h : (*doc)["hashes"]) {
    // One entry that is not a string rejects the whole list, so callers never work on part of it.
    if (!h.is_string()) {
      return std::nullopt;
    }
    hashes.push_back(h.get<std::string>());
  }
  return hashes;
}

bool hasMember(const json& doc, const char* list, const std::string& key) {
  // The list is tested first because operator[] on a const document has no defined result for an
  // absent member, as in a state where nothing has been uploaded yet.
  return doc.contains(list) && doc[list].contains(key);
}

}  // namespace

Expected<std::unique_ptr<CloudflarePages>> CloudflarePages::Create(
    ServiceDeps deps, Sites& sites, std::chrono::milliseconds token_lifetime) {
  // Two separate secrets are used: one for the account and project routes, the other for the asset
  // routes. If either cannot be obtained, the error is returned and no object is made.
  KESTAL_TRY_ASSIGN(std::string token, EnsureSecret(*deps.state, "token", "cf_"), "cloudflare");
  KESTAL_TRY_ASSIGN(std::string jwt, EnsureSecret(*deps.state, "uploadJwt", "cfjwt_"),
                    "cloudflare");
  return std::unique_ptr<CloudflarePages>(
      new CloudflarePages(deps, sites, std::move(token), std::move(jwt), token_lifetime));
}

EnvVars CloudflarePages::Environment() const {
  // These settings point the deploy adapter at this server and give it the token that refuse
  // expects.
  return {{"KESTAL_CLOUDFLARE_API_URL", origin()}, {"CLOUDFLARE_API_TOKEN", token_}};
}

void CloudflarePages::AddRoutes(Routes& routes) {
  const std::string project = kProject;
  routes.Add("GET", std::string(kBase) + "/accounts",
             [this](const Request& r) { return accounts(r); });
  routes.Add("POST", std::string(kBase) + "/accounts/{account}/pages/projects",
             [this](const Request& r) { return createProject(r); });
  // The explicit this-> is needed because the local string of the same name hides the member
  // function inside the lambda.
  routes.Add("GET", project, [this](const Request& r) { return this->project(r); });
  routes.Add("GET", project + "/upload-token", [this](const Request& r) { return uploadToken(r); });
  routes.Add("POST", project + "/deployments",
             [this](const Request& r) { return createDeployment(r); });
  routes.Add("GET", project + "/deployments/{id}",
             [this](const Request& r) { return deployment(r); });
  // The asset paths name neither account nor project. Their handlers check the upload token and do
  // not call refuse.
  routes.Add("POST", std::string(kBase) + "/pages/assets/check-missing",
             [this](const Request& r) { return checkMissing(r); });
  routes.Add("POST", std::string(kBase) + "/pages/assets/upload",
             [this](const Request& r) { return upload(r); });
  routes.Add("POST", std::string(kBase) + "/pages/assets/upsert-hashes",
             [this](const Request& r) { return upsertHashes(r); });
  routes.Add("GET", "/sandbox/stats", [this](const Request& r) { return stats(r); });
}

// Handlers call this first and return its response if there is one; nullopt means carry on. The
// checks go from token to account to project, so a caller with a wrong token gets 403 whether or
// not the project exists.
std::optional<Response> CloudflarePages::refuse(const Request& r, bool project) const {
  if (r.Bearer() != token_) {
    return failure(403, 10000, "Authentication error");
  }
  const std::string account = r.Param("account");
  // The accounts listing has no account in its path, so an empty value is let through.
  if (!account.empty() && account != kAccountID) {
    return failure(403, 10000, "Authentication error: no access to account " + account);
  }
  if (project && !state().Read([&](const json& doc) {
        return ListHas(doc, "projects", r.Param("project"));
      })) {
    return failure(404, 8000007,
                   "Project not found. The specified project name does not match any of your "
                   "existing projects.");
  }
  return std::nullopt;
}

Response CloudflarePages::accounts(const Request& r) const {
  if (auto refused = refuse(r, false)) {
    return *refused;
  }
  return success(json::array({{{"id", kAccountID}, {"name", "Sandbox account"}}}));
}

Response CloudflarePages::project(const Request& r) const {
  if (auto refused = refuse(r, true)) {
    return *refused;
  }
  const std::string name = r.Param("project");
  return success(json{{"name", name},
                      {"subdomain", sites_.Address("cloudflare", name)},
                      {"production_branch", "main"}});
}

Response CloudflarePages::createProject(const Request& r) {
  if (auto refused = refuse(r, false)) {
    return *refused;
  }
  const std::string name = StringMember(r.Json(), "name");
  if (name.empty()) {
    return failure(400, 8000009, "A project name is required");
  }
  // Two outcomes have to be told apart: an error means the state could not be updated and gives
  // 500, while a false value means the name was already listed and gives 409.
  auto created = AddToList(state(), "projects", name);
  if (!created) {
    return failure(500, 8000000, created.error().what());
  }
  if (!*created) {
    return failure(409, 8000002, "A project with this name already exists.");
  }
  return success(json{{"name", name},
                      {"subdomain", sites_.Address("cloudflare", name)},
                      {"production_branch", "main"}});
}

Response CloudflarePages::uploadToken(const Request& r) const {
  if (auto refused = refuse(r, true)) {
    return *refused;
  }
  return success(json{{"jwt", IssueUploadToken()}});
}

// An expiring token carries the moment it was issued: "<secret>.<milliseconds>".
std::string CloudflarePages::IssueUploadToken() const {
  // A lifetime of zero means that tokens do not expire, so the bare secret is handed out.
  // UploadTokenValid makes the same distinction, and the two must stay in step.
  if (token_lifetime_.count() == 0) {
    return upload_jwt_;
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock().Now().time_since_epoch());
  return upload_jwt_ + "." + std::to_string(now.count());
}

bool CloudflarePages::UploadTokenValid(const std::string& bearer) const {
  if (token_lifetime_.count() == 0) {
    return bearer == upload_jwt_;
  }
  const std::string prefix = upload_jwt_ + ".";
  // Capping the offset at the bearer's length keeps substr from throwing when the bearer is
  // shorter than the prefix. The prefix itself is checked in the next step.
  const std::string issued = bearer.substr(std::min(bearer.size(), prefix.size()));
  // The digits-only check and the limit of 15 characters must precede std::stoll, which would
  // throw on text without a number or on a value too large for its type.
  if (!bearer.starts_with(prefix) || issued.empty() || issued.size() > 15 ||
      issued.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const auto at =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(std::stoll(issued)));
  // A token is still good when its age equals the lifetime: with 1000 ms, one issued at 5000
  // passes at 6000 and fails at 6001.
  return clock().Now() - at <= token_lifetime_;
}

Response CloudflarePages::checkMissing(const Request& r) const {
  if (!UploadTokenValid(r.Bearer())) {
    return failure(401, 8000013, "Invalid upload token");
  }
  const auto hashes = hashList(r);
  if (!hashes) {
    return failure(400, 8000096, "Expected {\"hashes\": [...]}");
  }
  // The reply keeps the order of the request, and a hash asked for twice is listed twice if it is
  // missing.
  return success(state().Read([&](const json& doc) {
    json missing = json::array();
    for (const auto& h : *hashes) {
      if (!hasMember(doc, "assets", h)) {
        missing.push_back(h);
      }
    }
    return missing;
  }));
}

Response CloudflarePages::upload(const Request& r) {
  if (!UploadTokenValid(r.Bearer())) {
    return failure(401, 8000013, "Invalid upload token");
  }
  const auto items = r.Json();
  if (!items || !items->is_array()) {
    return failure(400, 8000096, "Expected an array of assets");
  }
  // The whole batch is checked before anything is stored, so one bad asset leaves the state
  // untouched.
  for (const auto& item : *items) {
    // The null default makes an absent member fail the string test. The order matters too:
    // item["value"] is read only after it is known to exist. Decoding here is what lets
    // createDeployment decode the stored text without checking the result.
    const bool ok = item.is_object() && item.value("key", json()).is_string() &&
                    item.value("value", json()).is_string() && item.value("base64", false) &&
                    Base64Decode(item["value"].get<std::string>());
    if (!ok) {
      return failure(400, 8000096, "Each asset needs a key, a Base64 value and base64: true");
    }
  }
  auto stored = state().Update([&](json& doc) {
    for (const auto& item : *items) {
      doc["assets"][item["key"].get<std::string>()] = item["value"];
    }
    // The counter adds up what was sent, not what is new: sending the same two assets twice adds
    // four, while "assets" still holds two.
    return doc["uploadedAssets"] = doc.value("uploadedAssets", 0) + static_cast<int>(items->size());
  });
  if (!stored) {
    return failure(500, 8000000, stored.error().what());
  }
  return success(json{{"successful_key_count", items->size()}});
}

// Nothing is written here. The reply only confirms that the listed hashes are stored, or names the
// first one that is not.
Response CloudflarePages::upsertHashes(const Request& r) const {
  if (!UploadTokenValid(r.Bearer())) {
    return failure(401, 8000013, "Invalid upload token");
  }
  const auto hashes = hashList(r);
  if (!hashes) {
    return failure(400, 8000096, "Expected {\"hashes\": [...]}");
  }
  const std::string unknown = state().Read([&](const json& doc) {
    for (const auto& h : *hashes) {
      if (!hasMember(doc, "assets", h)) {
        return h;
      }
    }
    return std::string();
  });
  return unknown.empty() ? success(nullptr) : failure(400, 8000097, "Unknown asset " + unknown);
}

Response CloudflarePages::createDeployment(const Request& r) {
  if (auto refused = refuse(r, true)) {
    return *refused;
  }
  const auto field = r.multipart.find("manifest");
  // A missing field becomes null and unreadable JSON becomes a discarded value. Neither is an
  // object, so one test below covers both without exceptions.
  const json manifest = field == r.multipart.end()
                            ? json()
                            : json::parse(field->second, nullptr, /*allow_exceptions=*/false);
  if (!manifest.is_object()) {
    return failure(400, 8000096, "A manifest field holding a JSON object is required");
  }
  SiteFiles files;
  // Stops at the first entry whose path lacks a leading slash or whose hash is not stored, and
  // returns its path for the error message. The files are collected in the same pass, and the
  // deployment is recorded only after the manifest has passed.
  const std::string bad = state().Read([&](const json& doc) {
    for (const auto& [path, hash] : manifest.items()) {
      if (!path.starts_with("/") || !hash.is_string() ||
          !hasMember(doc, "assets", hash.get<std::string>())) {
        return path;
      }
      // The leading slash is dropped: "/index.html" is stored as "index.html". Dereferencing the
      // decoded value relies on upload having refused text that does not decode.
      files[path.substr(1)] =
          *Base64Decode(doc["assets"][hash.get<std::string>()].get<std::string>());
    }
    return std::string();
  });
  if (!bad.empty()) {
    return failure(400, 8000096, "Manifest entry " + bad + " names no uploaded asset");
  }
  const std::string project = r.Param("project");
  auto id = RecordDeployment(state(), sites_, "cloudflare", project, files, "deployments", "dep",
                             json{{"project", project}});
  if (!id) {
    return failure(500, 8000000, id.error().what());
  }
  // The new deployment is reported as queued. The client learns that it has gone live by asking
  // for it by id.
  return success(json{{"id", *id},
                      {"url", sites_.URL("cloudflare", project)},
                      {"latest_stage", {{"name", "queued"}, {"status", "active"}}}});
}

Response CloudflarePages::deployment(const Request& r) const {
  if (auto refused = refuse(r, true)) {
    return *refused;
  }
  const std::string id = r.Param("id");
  const std::string project = r.Param("project");
  const json found = FindRecord(state(), "deployments", id);
  // An id that belongs to another project gets the same 404 as an unknown one.
  if (!found.is_object() || found.value("project", "") != project) {
    return failure(404, 8000009, "Deployment not found");
  }
  // The stage is worked out on each request from whether the site is live, so polling sees "build"
  // and "active" until it turns to "deploy" and "success".
  const bool live = sites_.IsLive(found.value("site", size_t{0}));
  return success(json{{"id", id},
                      {"url", sites_.URL("cloudflare", project)},
                      {"latest_stage", live ? json{{"name", "deploy"}, {"status", "success"}}
                                            : json{{"name", "build"}, {"status", "active"}}}});
}

// The counter is returned as a plain object, outside the usual envelope, and reads 0 before the
// first upload. It lets a test see how many assets a deploy really sent.
Response CloudflarePages::stats(const Request& /*r*/) const {
  return Response::Json(200, json{{"uploadedAssets", state().Read([](const json& doc) {
                                     return doc.value("uploadedAssets", 0);
                                   })}});
}

}  // namespace kestal::sandbox
