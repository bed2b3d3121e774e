// Vercel's projects, file uploads and deployments, as the deploy adapter speaks them.
// State: {"token", "projects": [name], "files": {sha1: Base64},
// "deployments": {id: {"project", "site"}}}.
#include "sandbox/vercel.h"

#include "sandbox/partner_state.h"
#include "support/hash.h"

namespace kestal::sandbox {

using nlohmann::json;

namespace {

// Builds the one error shape the handlers share, for example {"error": {"code": "not_found",
// "message": "Project not found"}}. The missing_files answer in createDeployment is assembled by
// hand because it carries a third member.
Response failure(int status, const std::string& code, const std::string& message) {
  return Response::Json(status, json{{"error", {{"code", code}, {"message", message}}}});
}

// The token, and a team id (when given) that is the sandbox's team.
template <typename F>
Response authorized(const Request& r, const std::string& token, F&& answer) {
  if (r.Bearer() != token) {
    return failure(403, "forbidden", "Not authorized");
  }
  // The team is checked after the token, so a bad token gets the token's 403 whatever teamId says.
  // A request without teamId passes.
  if (const std::string team = r.Query("teamId"); !team.empty() && team != Vercel::kTeamID) {
    return failure(403, "forbidden", "You don't have permission to access team " + team);
  }
  return answer();
}

}  // namespace

// The instance keeps a reference to sites, so sites must outlive it. A token that can't be
// obtained ends creation with an error.
Expected<std::unique_ptr<Vercel>> Vercel::Create(ServiceDeps deps, Sites& sites) {
  KESTAL_TRY_ASSIGN(std::string token, EnsureSecret(*deps.state, "token", "vc_"), "vercel");
  // std::make_unique can't reach the private constructor, hence the plain new.
  return std::unique_ptr<Vercel>(new Vercel(deps, sites, std::move(token)));
}

EnvVars Vercel::Environment() const {
  return {{"KESTAL_VERCEL_API_URL", origin()}, {"VERCEL_TOKEN", token_}};
}

// Every route goes through authorized before its member runs, so the handlers don't check the
// token themselves. The registered lambda holds `this` and a copy of the member pointer, which
// means the routes must not be called after this object is gone. `auto member` lets const and
// non-const handlers share one helper.
void Vercel::AddRoutes(Routes& routes) {
  const auto add = [&](const char* method, const char* pattern, auto member) {
    routes.Add(method, pattern, [this, member](const Request& r) {
      return authorized(r, token_, [&] { return (this->*member)(r); });
    });
  };
  add("GET", "/v2/user", &Vercel::user);
  add("GET", "/v2/teams", &Vercel::teams);
  add("GET", "/v9/projects", &Vercel::projects);
  add("GET", "/v9/projects/{name}", &Vercel::project);
  add("POST", "/v10/projects", &Vercel::createProject);
  add("POST", "/v2/files", &Vercel::uploadFile);
  add("POST", "/v13/deployments", &Vercel::createDeployment);
  add("GET", "/v13/deployments/{id}", &Vercel::deployment);
}

bool Vercel::hasProject(const std::string& name) const {
  return state().Read([&](const json& doc) { return ListHas(doc, "projects", name); });
}

Response Vercel::user(const Request& /*r*/) const {
  return Response::Json(200, json{{"user", {{"id", "user_sandbox"}, {"username", "sandbox"}}}});
}

Response Vercel::teams(const Request& /*r*/) const {
  return Response::Json(200,
                        json{{"teams", json::array({{{"id", kTeamID}, {"slug", "sandbox"}}})}});
}

Response Vercel::projects(const Request& /*r*/) const {
  const json names =
      state().Read([](const json& doc) { return doc.value("projects", json::array()); });
  // Starts as an explicit array so that no projects serialises as [] and not as null.
  json list = json::array();
  for (const auto& name : names) {
    list.push_back(json{{"name", name}});
  }
  return Response::Json(200, json{{"projects", list}});
}

Response Vercel::project(const Request& r) const {
  const std::string name = r.Param("name");
  return hasProject(name) ? Response::Json(200, json{{"name", name}})
                          : failure(404, "not_found", "Project not found");
}

Response Vercel::createProject(const Request& r) {
  const std::string name = StringMember(r.Json(), "name");
  // A slash is refused along with an empty name: the name later fills the {name} part of
  // /v9/projects/{name}.
  if (name.empty() || name.find('/') != std::string::npos) {
    return failure(400, "bad_request", "Invalid request: `name` is required");
  }
  // Two results are layered here: a failed state update is a 500, while a successful call that
  // yields false means the name was already listed and becomes a 409.
  auto created = AddToList(state(), "projects", name);
  if (!created) {
    return failure(500, "internal", created.error().what());
  }
  return *created ? Response::Json(200, json{{"name", name}})
                  : failure(409, "conflict", "A project with the name " + name + " already exists");
}

Response Vercel::uploadFile(const Request& r) {
  const std::string digest = r.Header("x-vercel-digest");
  // The hash is taken over the raw body, before any encoding, and compared as text with the
  // header.
  if (digest != support::HexEncode(support::Sha1(r.body))) {
    return failure(400, "invalid_digest", "The x-vercel-digest header does not match the body");
  }
  // Bytes are kept as Base64 because a JSON string can't hold arbitrary binary. Uploading the same
  // content again rewrites the same key with the same value.
  auto stored = state().Update(
      [&](json& doc) { return doc["files"][digest] = support::Base64Encode(r.body); });
  return stored ? Response::Json(200, json::object())
                : failure(500, "internal", stored.error().what());
}

// Expects the contents to have been uploaded first: the request names files by SHA-1, and a 400
// lists the digests still absent so the client can upload them and try again.
Response Vercel::createDeployment(const Request& r) {
  const auto doc = r.Json();
  const std::string project = StringMember(doc, "name");
  if (project.empty() || !(*doc)["files"].is_array()) {
    return failure(400, "bad_request", "Invalid request: `name` and `files` are required");
  }
  if (!hasProject(project)) {
    return failure(404, "not_found", "Project not found");
  }
  SiteFiles files;
  // One pass does two jobs: it fills `files` with decoded contents and returns the references it
  // couldn't resolve. It goes on after a miss, so the client learns of all of them at once. If two
  // references give the same path, the later one wins.
  const json missing = state().Read([&](const json& st) {
    json absent = json::array();
    for (const auto& ref : (*doc)["files"]) {
      const json sha = ref.value("sha", json());
      const json file = ref.value("file", json());
      if (!sha.is_string() || !file.is_string() || !st.contains("files") ||
          !st["files"].contains(sha.get<std::string>())) {
        absent.push_back(sha);
        continue;
      }
      files[file.get<std::string>()] =
          *Base64Decode(st["files"][sha.get<std::string>()].get<std::string>());
    }
    return absent;
  });
  if (!missing.empty()) {
    return Response::Json(
        400,
        json{{"error",
              {{"code", "missing_files"}, {"message", "Missing files"}, {"missing", missing}}}});
  }
  // The extra {"project"} member is what deployment() reads back to work out the address.
  auto id = RecordDeployment(state(), sites_, "vercel", project, files, "deployments", "dpl_",
                             json{{"project", project}});
  if (!id) {
    return failure(500, "internal", id.error().what());
  }
  return Response::Json(200, json{{"id", *id},
                                  {"url", sites_.Address("vercel", project)},
                                  {"alias", json::array()},
                                  {"readyState", "QUEUED"}});
}

Response Vercel::deployment(const Request& r) const {
  const std::string id = r.Param("id");
  const json found = FindRecord(state(), "deployments", id);
  if (found.is_null()) {
    return failure(404, "not_found", "Deployment not found");
  }
  const std::string address = sites_.Address("vercel", found.value("project", ""));
  // Readiness is worked out per request from the recorded site number, not stored. Until the site
  // is live, the alias list stays empty and the state is BUILDING.
  const bool live = sites_.IsLive(found.value("site", size_t{0}));
  return Response::Json(200, json{{"id", id},
                                  {"url", address},
                                  {"alias", live ? json::array({address}) : json::array()},
                                  {"readyState", live ? "READY" : "BUILDING"}});
}

}  // namespace kestal::sandbox
